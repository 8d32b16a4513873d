/*
 * Each test gets its own folder, table, message recorder and parser, and these carry over between
 * several Parse calls in one test.
 */
#pragma once
// The partition table parser on files in a temporary folder, with the
// messages it shows recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptt/partition_parser.h"
#include "ptt/ptt_fixture.h"
#include "support/temp_dir.h"

namespace tarnoset::test {

struct Shown {
  std::string text, caption;
  MessageIcon icon;
};

class RecordingSink : public MessageSink {
 public:
  void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
    shown.push_back({text, caption, icon});
  }
  std::vector<Shown> shown;
};

class ParserTest : public ::testing::Test {
 protected:
  // The 0x4000-byte boot image lets tables that name boot.bin pass the boot image step without
  // further setup.
  ParserTest() : parser_(table_, sink_) { dir_.Write("boot.bin", std::string(0x4000, '\x5A')); }

  int32_t Parse(const std::string& ptt) {
    dir_.Write("fw.ptt", ptt);
    return parser_.LoadPartitionTable(dir_.File("fw.ptt"));
  }
  const PartitionEntry& Entry(size_t i) const { return table_.entries[i]; }

  TempDir dir_;
  PartitionTable table_;
  RecordingSink sink_;
  // Declared last because it is built from table_ and sink_, which must exist first.
  PartitionTableParser parser_;
};

}  // namespace tarnoset::test
