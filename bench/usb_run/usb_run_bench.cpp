// bench_usb_run [IDLE_SECONDS [MIB]]: measurements of the USB run, printed.
//
// 1. CPU time of a wait for the boot ROM's DFU device that never comes,
//    over IDLE_SECONDS (default 30), in the hosted drivers on the
//    in-process backend.
// 2. A whole code upgrade of a MIB-MiB partition (default 16) and the
//    read-back of the same area, in-process over the emulator's USB handset
//    on a chip of 1024 blocks of 128 KiB (unpaced): MB/s and CPU seconds per
//    MiB of each phase, and the peak resident size of the process.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/program_folder.h"
#include "core/run_view.h"
#include "driver/host.h"
#include "ptt/partition_parser.h"
#include "run/usb_loader.h"
#include "sim/flash_image.h"
#include "sim/nand_flash.h"
#include "sim/usb_handset.h"
#include "usb/in_process_backend.h"

namespace tarnoset {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class QuietView : public RunView {
 public:
  void SetStatusText(const std::string& text) override { last = text; }
  void SetElapsedText(const std::string&) override {}
  void SetChipText(const std::string&) override {}
  void Refresh() override {}
  void SetBarPosition(int32_t) override {}
  void SetBarColor(Rgb) override {}
  void SetBarPercentText(bool) override {}
  void SetBarText(const std::string&) override {}
  void ShowMessageBox(const std::string&, const std::string&) override {}
  void SetGridRows(int32_t rows) override { rows_ = rows; }
  int32_t GridRows() const override { return rows_; }
  void SetGridColumns(int32_t) override {}
  void SetGridFixed(int32_t, int32_t) override {}
  void SetGridForeground(Rgb) override {}
  void SetGridCellText(int32_t, int32_t, const std::string&) override {}
  void SetGridColumnWidth(int32_t, int32_t) override {}
  void SetGridColumnAlignment(int32_t, int32_t) override {}
  void SetGridCellColor(int32_t, int32_t, Rgb) override {}
  void SetGridTopRow(int32_t) override {}
  void InvalidateGrid() override {}
  int32_t rows_ = 0;
  std::string last;
};

class NoMessages final : public MessageSink {
 public:
  void Show(const std::string& text, const std::string&, MessageIcon) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

void IdleWait(int seconds) {
  auto host = std::make_shared<orvask::DriverHost>();
  host->StartBus<usb::InProcessBackend>();
  UsbLoader engine(host);
  QuietView view;
  engine.BindView(&view);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    engine.RequestStop();
  });
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  engine.Run(WorkMode::ReadCode);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  stopper.join();
  std::printf("idle wait for the DFU device: %.3f s wall, %.4f s CPU (%.4f %%)\n", wall, cpu, 100.0 * cpu / wall);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Throughput(const std::string& home, uint32_t mib) {
  const std::string fw = home + "fw/";
  std::filesystem::create_directories(fw);
  std::filesystem::copy_file(std::string(TARNOSET_SOURCE_DIR) + "/samples/demo/boot_nand.bin", fw + "boot_nand.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  WriteFile(fw + "data.bin", data);
  char size[32];
  std::snprintf(size, sizeof size, "0x%X", static_cast<unsigned>(data.size()));
  WriteFile(fw + "bench.ptt",
            "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot_nand.bin\r\n"
            "[partition#01]\r\npartition_id=0x20\r\npartition_name=data\r\npartition_path=data.bin\r\n"
            "partition_size=" +
                std::string(size) + "\r\npartition_offset=0x100000\r\npartition_protected=0\r\n");
  PartitionTable table;
  NoMessages messages;
  if (LoadPartitionTable(table, fw + "bench.ptt", messages) != 0) {
    std::printf("the bench's partition table does not parse\n");
    return;
  }

  auto host = std::make_shared<orvask::DriverHost>();
  auto& backend = host->StartBus<usb::InProcessBackend>();
  std::string error;
  auto image = sim::FlashImage::CreateInMemory(*sim::FindBuiltInChip(0xEC, 0xA1), {9, 700}, error);
  auto handset = std::make_shared<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(image)));
  handset->PowerOn(host->timers().NowMs());
  const uint32_t occupant = backend.PlugOccupant(handset);

  auto measure = [&](const char* what, WorkMode mode, auto&& setup) {
    UsbLoader engine(host);
    QuietView view;
    engine.BindView(&view);
    setup(engine);
    const double cpu0 = CpuSeconds();
    const auto wall0 = Clock::now();
    const int32_t r = engine.Run(mode);
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (r != 0) {
      std::printf("%s failed: %d %s\n", what, r, engine.ErrorMessage().c_str());
      return;
    }
    std::printf("%s of %u MiB: %.2f s wall (boot included), %.2f MB/s, %.3f s CPU per MiB\n", what, mib, wall,
                static_cast<double>(data.size()) / wall / 1e6, cpu / mib);
  };
  measure("code upgrade", WorkMode::CodeUpgrade, [&](UsbLoader& engine) {
    engine.SetPartitionTable(table);
    engine.SetDataFolder(table.dataFolder);
    engine.SetOutputPath(fw + "bench.ptt");
    engine.SetRangeIndex(0);
  });
  handset->PowerOn(host->timers().NowMs());
  backend.Refresh(occupant);
  const std::string upload = home + "upload_nand/";
  std::filesystem::create_directories(upload);
  measure("read-back of the area", WorkMode::ReadCode, [&](UsbLoader& engine) {
    engine.SetDataFolder(upload);
    engine.SetOutputPath(upload + "upload_range.bin");
    engine.SetRangeIndex(2);
    engine.SetRange(0x100000, 0x100000 + static_cast<uint32_t>(data.size()) - 1);
  });
  std::ifstream back(upload + "upload_range.bin", std::ios::binary);
  std::string read((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  std::printf("read-back %s the image\n", read.compare(0, data.size(), data) == 0 ? "matches" : "DOES NOT match");
  backend.UnplugOccupant(occupant);
  std::printf("peak RSS: %.1f MiB (the emulated 128 MiB chip and the image included)\n", PeakRssMiB());
}

}  // namespace
}  // namespace tarnoset

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 30;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 16;
  const std::string home = std::filesystem::temp_directory_path().string() + "/tarnoset-bench-usb-" +
                           std::to_string(static_cast<long>(getpid())) + "/";
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(std::string(TARNOSET_SOURCE_DIR) + "/resources/FlashChip.ini", home + "FlashChip.ini");
  tarnoset::SetProgramFolder(home);
  tarnoset::IdleWait(idle);
  tarnoset::Throughput(home, static_cast<uint32_t>(mib));
  std::filesystem::remove_all(home);
  return 0;
}
