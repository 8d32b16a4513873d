#pragma once
// A small handset for whole runs: handset-sim on a pty with a chip of 200
// blocks of 16 KiB (pages of 2048 + 64), a program folder whose
// FlashChip.ini knows it, a firmware folder, and helpers that run
// tarnoset-cli against a new emulator on the same flash image and look into
// the image with `handset-sim inspect`.
//
// Geometry: N = 200, R = 194 (reservoir 194..199), EEROM area 126..193.
// A test may switch to the small-page chip (UseSmallPageChip) before its
// first run: N = 100 blocks of 16 KiB, pages 512 + 16, R = 96.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {

inline constexpr uint32_t kBlocks = 200;
inline constexpr uint32_t kBlockSize = 0x4000;
inline constexpr uint32_t kPageSize = 2048;
inline constexpr uint32_t kSpareSize = 64;
inline constexpr uint32_t kPages = kBlockSize / kPageSize;
inline constexpr uint32_t kRawBlockSize = kPages * (kPageSize + kSpareSize);

// Bytes of a fixed pseudo-random sequence (the images' contents).
std::string Filler(uint32_t seed, size_t length);

struct PartitionSpec {
  uint32_t id;
  std::string name;
  std::string file;
  uint32_t offset;
  uint32_t size;
  std::string bytes;
};

class SerialRunTest : public ::testing::Test {
 protected:
  SerialRunTest();

  // Writes fw/fw.ptt with the boot image of `version` and the partitions.
  void WriteFirmware(uint8_t bootVersion, const std::vector<PartitionSpec>& partitions);
  // The default firmware: kernel (blocks 1..4, 3 used), rootfs (5..9, 4
  // used, block 6 bad), nvram raw (id 0x75, 10..12, two raw blocks used).
  void WriteDefaultFirmware(uint8_t bootVersion);

  // The chip of 100 blocks of 16 KiB with pages of 512 + 16 bytes.
  void UseSmallPageChip();

  // Runs tarnoset-cli with `args` (after --home/--port/--json) against a new
  // handset-sim on the image; `simExtra` adds emulator options.
  CliRun Run(const std::vector<std::string>& args, const std::vector<std::string>& simExtra = {});
  // The same over USB: tarnoset-cli with `args` (after --home/--usbip/--json)
  // against a new `handset-sim usbip` on the image.
  CliRun RunUsb(const std::vector<std::string>& args, const std::vector<std::string>& simExtra = {});
  // The final JSON object of a --json run.
  static nlohmann::json Final(const CliRun& run);
  // Every line of a --json run's output (a line that is not JSON is a
  // discarded value).
  static std::vector<nlohmann::json> Lines(const std::string& out);

  nlohmann::json Inspect() const;
  std::string DataBlock(uint32_t block) const;
  std::string RawBlock(uint32_t block) const;
  // Programs a block of the image from page 0 (padded with 0xFF).
  void ProgramBlock(uint32_t block, const std::string& bytes) const;
  std::vector<uint32_t> BlocksWithData() const;

  // The IBT the emulator reports: the factory bad blocks cleared.
  std::string Ibt() const;

  // The emulator's arguments for the chip and the image.
  std::vector<std::string> SimArgs() const;

  TempDir dir_;
  std::string home_;
  std::string fw_;
  std::string image_;
  std::vector<uint32_t> bad_ = {6, 40, 150, 197};
  uint32_t blocks_ = kBlocks;
  std::string geometry_ = "200,16K,2048,64";
  std::string chipId_ = "EC,F1,00,15";
  std::string boot_;
  std::vector<PartitionSpec> partitions_;
};

// `bytes` cut or filled with 0xFF (erased flash) to `length`.
inline std::string Padded(const std::string& bytes, size_t length) {
  std::string out = bytes.substr(0, std::min(bytes.size(), length));
  out.resize(length, '\xFF');
  return out;
}

inline std::set<uint32_t> AsSet(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

// The blocks that hold data after the default firmware's upgrade on either
// link: block 0, kernel 1..3, rootfs 5, 7, 8 and 194 for the bad block 6,
// nvram 10..11, the two manager block copies 198 and 199 (197 is bad; 195
// and 196 replace 40 and 150).
inline const std::set<uint32_t> kUpgraded = {0, 1, 2, 3, 5, 7, 8, 10, 11, 194, 198, 199};

// Runs tarnoset-cli in the background and sends it `signal` once `trigger`
// was printed on its standard output. Returns what it printed and its exit
// status: 128 + the signal when it was killed, -1 when `trigger` never came.
CliRun InterruptedRun(const std::vector<std::string>& args, const std::string& trigger, int signal = SIGINT);

// Runs tarnoset-cli in the background and calls `act` with its process id
// once `trigger` was printed on its standard output; then lets it run to
// its end. Returns what it printed and its exit status (-1 when `trigger`
// never came).
CliRun RunActingAt(const std::vector<std::string>& args, const std::string& trigger,
                   const std::function<void(pid_t)>& act);

// Runs tarnoset-cli with all three standard streams on a pseudo-terminal, as
// on a person's terminal, to its end; returns what the terminal showed. Once
// `question` shows (when not empty), types `answer` and, unless it is a
// Ctrl-C, the end of the line: a person presses Ctrl-C alone.
std::string CliOnTerminal(const std::vector<std::string>& args, const std::string& folder, int* status,
                          const std::string& question = "", const std::string& answer = "");

}  // namespace tarnoset::test
