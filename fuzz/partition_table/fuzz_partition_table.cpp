// Partition table files as a user could hand them over: the parser, the
// dialog's text of what it parsed, and the handset's two tables built from
// it and read back out of a boot image, must take any bytes without reading
// past what they hold or producing a table the flash operations would
// misread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash/target_tables.h"
#include "fuzz/fuzz_folder.h"
#include "ptt/partition_parser.h"
#include "ptt/table_text.h"

using namespace tarnoset;

namespace {

constexpr const char* kName = "fuzz_partition_table";

class DroppedMessages : public MessageSink {
 public:
  void Show(const std::string&, const std::string&, MessageIcon) override {}
};

const fuzz::FuzzFolder& Folder() {
  static const fuzz::FuzzFolder* folder = [] {
    auto* f = new fuzz::FuzzFolder("tarnoset-fuzz-ptt");
    // Images the seeds name: one empty, one of a block, one of two pages.
    f->Write("boot.bin", std::string(0x4000, '\x5A'));
    f->Write("empty.bin", "");
    f->Write("kernel.bin", std::string(0x20000, '\x11'));
    f->Write("small.bin", std::string(4096, '\x22'));
    return f;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzFolder& folder = Folder();
  folder.Write("table.ptt", std::string_view(reinterpret_cast<const char*>(data), size));

  PartitionTable table;
  DroppedMessages messages;
  const int32_t result = LoadPartitionTable(table, folder.Path() + "table.ptt", messages);
  fuzz::Check(result == kPttOk || result == kPttCountMissing || result == kPttCountTooLarge ||
                  result == kPttPartitionFailed || result == kPttBootNandMissing || result == kPttBootNandOpenFailed,
              kName, "result outside the parser's codes");
  fuzz::Check(table.dataFolder == folder.Path(), kName, "data folder is not the table's folder");
  if (result != kPttCountTooLarge) fuzz::Check(table.count >= 0 && table.count <= kMaxPartitions, kName, "count");

  const std::string text = BuildTableText(table);
  fuzz::Check(text.rfind("Total partition number = ", 0) == 0, kName, "table text");

  if (result != kPttOk) return 0;
  for (int i = 0; i < table.count; ++i) {
    const PartitionEntry& e = table.entries[static_cast<size_t>(i)];
    fuzz::Check(e.contentSize <= e.size, kName, "content larger than its partition accepted");
    fuzz::Check(e.freeSpace == e.size - e.contentSize, kName, "free space");
  }
  if (table.count < kMaxPartitions) {
    fuzz::Check(table.entries[static_cast<size_t>(table.count)].offset == 0, kName, "no end mark");
  }

  // The handset's tables from the parsed records, placed into a boot image
  // of each version and read back.
  TargetTableV2 v2;
  TargetTableV3 v3;
  BuildTargetPartitionTables(table, v2, v3);
  for (const uint8_t version : {uint8_t{2}, uint8_t{3}}) {
    std::vector<uint8_t> image(0x4000, 0xFF);
    image[kBootImageMagicOffset] = 0x67;
    image[kBootImageMagicOffset + 1] = 0x45;
    image[kBootImageMagicOffset + 2] = 0x23;
    image[kBootImageMagicOffset + 3] = 0x01;
    image[kBootImageVersionOffset] = version;
    if (version == 3) {
      PlaceTableV3(v3, image);
    } else {
      PlaceTableV2(v2, image);
    }
    FlashPartitionTable back;
    fuzz::Check(ParseFlashPartitionTable(image, back), kName, "magic not found");
    fuzz::Check(back.count >= 0 && back.count <= kMaxPartitions, kName, "read-back count");
    if (version == 3) {
      // Version 3 is read where it is written: the leading partitions come
      // back as they went in (a partition at offset 0 ends the table).
      for (int i = 0; i < back.count; ++i) {
        fuzz::Check(back.Offset(i) == table.entries[static_cast<size_t>(i)].offset, kName, "v3 offset");
        fuzz::Check(back.Size(i) == table.entries[static_cast<size_t>(i)].size, kName, "v3 size");
      }
      fuzz::Check(back.count <= table.count, kName, "v3 read back more partitions than written");
    }
    for (const int32_t blockSize : {0x4000, 0x20000}) {
      const int32_t end = CodeEndBlock(back, blockSize);
      (void)end;
      const std::string report = BuildUploadReport(back, blockSize);
      fuzz::Check(report.find("[partition_table_config_end]") != std::string::npos, kName, "report end");
    }
    for (int i = 0; i < back.count; ++i) {
      const std::string name = PartitionFileName(back, i);
      fuzz::Check(name.find('/') == std::string::npos && name != "." && name != "..", kName, "file name");
    }
  }
  return 0;
}
