// bench_usb_run_rss [RUNS]: the resident size of a process that runs many
// handsets one after another, as a window or a station's CLI does.
//
// RUNS (default 200) whole USB runs in this process, each a read-back of a
// few blocks from the emulator's USB handset over the in-process backend
// (DFU boot, the loader, chip identification, bad-block table, manager
// block, the read), run twice:
//   1. each run on a driver host of its own (what the window and the CLI
//      make for every run);
//   2. every run on one driver host that stays loaded, with its trace
//      channel waiting for a collector that never comes.
// Printed: the resident size after run 10 and after the last run, and the
// growth per run between them; for the host that stays, also what its two
// bounded logs hold then (the kernel debugger's output, kept up to 2 MiB,
// and the trace records waiting for a collector, kept up to 4096).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/program_folder.h"
#include "core/run_view.h"
#include "driver/host.h"
#include "kernel/kernel.h"
#include "run/usb_loader.h"
#include "sim/flash_image.h"
#include "sim/nand_flash.h"
#include "sim/usb_handset.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlocks = 1024;
constexpr uint32_t kBlockSize = 0x4000;
constexpr uint32_t kReadBlocks = 4;

// The resident size now, from /proc/self/statm.
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using QuietView = SilentRunView;

// The handset stays between runs; it is switched on again before each.
std::shared_ptr<sim::UsbHandset> MakeHandset() {
  const sim::ChipModel chip{{0xEC, 0xF1, 0x00, 0x15}, {kBlocks, kBlockSize, 2048, 64}};
  std::string error;
  auto image = sim::FlashImage::CreateInMemory(chip, {5, 300, 1020}, error);
  if (!image) {
    std::fprintf(stderr, "no flash image: %s\n", error.c_str());
    std::exit(1);
  }
  return std::make_shared<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(image)));
}

// One read-back run on `host`; false when it failed.
bool ReadBack(const std::shared_ptr<orvask::DriverHost>& host, const std::string& upload) {
  UsbLoader engine(host);
  engine.SetProgramFolder(ProgramFolder());
  QuietView view;
  engine.BindView(&view);
  engine.SetDataFolder(upload);
  engine.SetOutputPath(upload + "upload_range.bin");
  engine.SetRangeIndex(2);
  engine.SetRange(0x100000, 0x100000 + kReadBlocks * kBlockSize - 1);
  const int32_t r = engine.Run(WorkMode::ReadCode);
  if (r != 0) std::fprintf(stderr, "run failed: %d %s\n", r, engine.ErrorMessage().c_str());
  return r == 0;
}

void Report(const char* what, int runs, double at10, double atEnd, double seconds) {
  std::printf("%s: RSS after run 10 %.1f MiB, after run %d %.1f MiB (%+.1f KiB a run), %.1f s a run\n", what, at10,
              runs, atEnd, runs > 10 ? (atEnd - at10) * 1024.0 / (runs - 10) : 0.0, seconds / runs);
}

void HostPerRun(int runs, const std::string& upload) {
  auto handset = MakeHandset();
  double at10 = 0;
  const auto start = Clock::now();
  for (int i = 1; i <= runs; ++i) {
    auto host = std::make_shared<orvask::DriverHost>();
    auto& backend = host->StartBus<usb::InProcessBackend>();
    handset->PowerOn(host->timers().NowMs());
    const uint32_t occupant = backend.PlugOccupant(handset);
    const bool ok = ReadBack(host, upload);
    backend.UnplugOccupant(occupant);
    host.reset();
    if (!ok) return;
    if (i == 10) at10 = RssMiB();
  }
  Report("a driver host per run", runs, at10, RssMiB(), std::chrono::duration<double>(Clock::now() - start).count());
}

void OneHost(int runs, const std::string& upload) {
  auto handset = MakeHandset();
  auto host = std::make_shared<orvask::DriverHost>();
  auto& backend = host->StartBus<usb::InProcessBackend>();
  uint32_t occupant = 0;
  double at10 = 0;
  const auto start = Clock::now();
  for (int i = 1; i <= runs; ++i) {
    handset->PowerOn(host->timers().NowMs());
    if (occupant == 0)
      occupant = backend.PlugOccupant(handset);
    else
      backend.Refresh(occupant);
    if (!ReadBack(host, upload)) return;
    if (i == 10) at10 = RssMiB();
  }
  Report("one driver host for every run", runs, at10, RssMiB(),
         std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("  its kernel debugger output kept: %.1f KiB; trace records queued: %zu\n",
              static_cast<double>(host->kernel().DebuggerOutput().size()) / 1024.0,
              host->kernel().pool().Outstanding(kernel::MakeTag("Wdm ")) - 1);  // less the driver name
  backend.UnplugOccupant(occupant);
}

}  // namespace
}  // namespace tarnoset

int main(int argc, char** argv) {
  using namespace tarnoset;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 11) {
    std::fprintf(stderr, "usage: bench_usb_run_rss [RUNS], RUNS above 10\n");
    return 2;
  }
  // No collector for the trace, whatever the environment says.
  unsetenv("ORVASK_TRACE_FILE");
  char folder[] = "/tmp/tarnoset-rss-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string home = std::string(folder) + "/";
  std::ofstream(home + "FlashChip.ini", std::ios::binary)
      << "[VERSION]\r\nDATE=2026-12-20\r\nVER=bench\r\n[EC,F1]\r\nBLOCK_NUM=1024\r\nBLOCK_SIZE=16\r\n"
         "PAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=2\r\nWRITE_TIME=1\r\n";
  SetProgramFolder(home);
  const std::string upload = home + "upload_nand/";
  std::filesystem::create_directories(upload);
  std::printf("%d in-process USB read-backs of %u blocks of 16 KiB, one after another\n", runs, kReadBlocks);
  HostPerRun(runs, upload);
  OneHost(runs, upload);
  SetProgramFolder("");
  std::filesystem::remove_all(home);
  return 0;
}
