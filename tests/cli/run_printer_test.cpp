// tarnoset-cli's progress lines as a person reads them: the rate in KiB/s
// below a MiB a second and in MiB/s from there on (an unpaced emulator runs
// at gigabytes a second).

#include "cli/run_printer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>

namespace tarnoset::test {
namespace {

// What the printer wrote to stderr off a terminal for one bytes event at
// 10 % of a partition.
std::string LineAt(uint64_t done, uint32_t ms, bool terminal) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  {
    RunPrinter printer(false, false, terminal, stdout, err);
    printer.OnPhase(PhaseStart{RunPhase::kPartition, 1, 2, "kernel.bin", done * 10});
    ByteProgress progress;
    progress.phaseDone = done;
    progress.phaseTotal = done * 10;
    progress.phaseElapsedMs = ms;
    printer.OnBytes(progress);
    printer.EndLine();
  }
  std::fclose(err);
  std::string line(text, size);
  std::free(text);
  return line;
}

TEST(RunPrinterRate, KibibytesBelowAMebibyteASecondAndMebibytesFromThere) {
  struct Case {
    uint64_t bytes;
    uint32_t ms;
    const char* rate;
  };
  const Case cases[] = {
      {512, 1000, "0.5 KiB/s"},
      {92160, 1000, "90.0 KiB/s"},  // a 921600 bit/s line
      {1048064, 1000, "1023.5 KiB/s"},
      {1048575, 1000, "1.0 MiB/s"},  // would round to 1024.0 KiB/s
      {1048576, 1000, "1.0 MiB/s"},
      {3 * 1048576 + 524288, 1000, "3.5 MiB/s"},
      {6080000ull * 1024, 1000, "5937.5 MiB/s"},  // the unpaced emulator
      {4096, 0, "0.0 KiB/s"},                     // no time has passed yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string plain = LineAt(c.bytes, c.ms, false);
    EXPECT_NE(plain.find(std::string(": 10%, ") + c.rate + ", "), std::string::npos) << plain;
    const std::string drawn = LineAt(c.bytes, c.ms, true);
    EXPECT_NE(drawn.find(std::string("  ") + c.rate + "  "), std::string::npos) << drawn;
  }
}

}  // namespace
}  // namespace tarnoset::test
