// bench_usb_run [IDLE_SECONDS [MIB]]: measurements of the USB run, printed.
//
// 1. CPU time of a wait for the boot ROM's DFU device that never comes,
//    over IDLE_SECONDS (default 30), in the hosted drivers on the
//    in-process backend.
// 2. A whole code upgrade of a MIB-MiB partition (default 16) and the
//    read-back of the same area, in-process over the emulator's USB handset
//    on a chip of 1024 blocks of 128 KiB (unpaced): MB/s and CPU seconds per
//    MiB of each, and the peak resident size of the process.
// 3. The same two runs over USB/IP against `handset-sim usbip`, unpaced and
//    paced (the full-speed bus model; then again with data-sheet NAND busy
//    times): the time from the second stage's pipes to the end of the run
//    beside what the emulator reports as its own minimum for that import
//    (bus model plus flash busy), and the host's CPU per MiB.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "run/usb_backends.h"
#include "run/usb_loader.h"
#include "sim/flash_image.h"
#include "sim/nand_flash.h"
#include "sim/usb_handset.h"
#include "usb/backends/in_process/in_process_backend.h"

extern char** environ;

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

class QuietView : public SilentRunView {
 public:
  void SetStatusText(const std::string& text) override {
    last = text;
    // The second stage's pipes are open once the chip is asked for.
    if (text == "Get Flash information!") stageOpen = Clock::now();
  }
  Clock::time_point stageOpen;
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

// The flash's busy times the emulator is given: none, or figures of the
// kind a large-page SLC NAND's data sheet gives.
struct NandTimes {
  uint32_t programUs = 0;  // per page
  uint32_t eraseUs = 0;    // per block
  uint32_t readUs = 0;     // per page
  bool Any() const { return programUs != 0 || eraseUs != 0 || readUs != 0; }
};
constexpr NandTimes kDataSheetTimes{200, 2000, 25};

void OverUsbIp(const std::string& home, const PartitionTable& table, uint32_t mib, bool pace, NandTimes nand = {});
void InProcess(const std::string& home, const std::string& fw, const PartitionTable& table, const std::string& data,
               uint32_t mib);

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

  InProcess(home, fw, table, data, mib);
  // One host at a time: Orvask's trace channel is the process's.
  OverUsbIp(home, table, mib, false);
  OverUsbIp(home, table, mib, true);
  OverUsbIp(home, table, mib, true, kDataSheetTimes);
}

void InProcess(const std::string& home, const std::string& fw, const PartitionTable& table, const std::string& data,
               uint32_t mib) {
  auto host = std::make_shared<orvask::DriverHost>();
  auto& backend = host->StartBus<usb::InProcessBackend>();
  std::string error;
  auto image = sim::FlashImage::CreateInMemory(*sim::FindBuiltInChip(0xEC, 0xA1), {9, 700}, error);
  auto handset = std::make_shared<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(image)));
  handset->PowerOn(host->timers().NowMs());
  const uint32_t occupant = backend.PlugOccupant(handset);

  auto measure = [&](const char* what, WorkMode mode, auto&& setup) {
    UsbLoader engine(host);
    engine.SetProgramFolder(home);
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
  std::printf("peak RSS so far: %.1f MiB (the emulated chip and the image in this process)\n", PeakRssMiB());
}

// handset-sim usbip as a child process: its address from the first line it
// prints, its reports in a file.
class UsbIpSim {
 public:
  UsbIpSim(const std::string& home, bool pace, NandTimes nand) : errPath_(home + "usbip.err") {
    const std::string program = std::string(TARNOSET_BIN_DIR) + "/handset-sim";
    const std::string image = home + (pace ? (nand.Any() ? "paced_nand.img" : "paced.img") : "unpaced.img");
    std::vector<std::string> args = {program, "usbip", "--port", "0",       "--chip",
                                     "EC,A1", "--bad", "9,700",  "--image", image};
    if (pace) args.push_back("--pace");
    if (nand.Any()) {
      for (const std::string& a :
           {std::string("--program-us"), std::to_string(nand.programUs), std::string("--erase-us"),
            std::to_string(nand.eraseUs), std::string("--read-us"), std::to_string(nand.readUs)}) {
        args.push_back(a);
      }
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~UsbIpSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }
  // The minimum (bus model plus flash busy, ms) of the `n`th import report
  // of the second stage (1-2, 1-4, ...), waited for up to 10 s.
  double StageMinimumMs(int n) {
    for (int tries = 0; tries < 200; ++tries) {
      std::ifstream in(errPath_);
      std::string line;
      int seen = 0;
      while (std::getline(in, line)) {
        if (line.find("import of") == std::string::npos || line.find("1209") != std::string::npos) continue;
        const size_t bus = line.find("bus minimum ");
        const size_t flash = line.find("flash busy ");
        if (bus == std::string::npos || flash == std::string::npos) continue;
        // Each power-on brings the boot ROM first: the even reports are the stage's.
        if (++seen % 2 != 0) continue;
        if (seen / 2 == n) return std::atof(line.c_str() + bus + 12) + std::atof(line.c_str() + flash + 11);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  std::string errPath_;
  std::string address_;
  pid_t pid_ = -1;
};

void OverUsbIp(const std::string& home, const PartitionTable& table, uint32_t mib, bool pace, NandTimes nand) {
  UsbIpSim sim(home, pace, nand);
  if (sim.Address().empty()) {
    std::printf("handset-sim usbip did not start\n");
    return;
  }
  std::string host;
  uint16_t port = 0;
  ParseUsbIpAddress(sim.Address(), &host, &port);
  const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  const std::string upload = home + "upload_nand/";
  std::filesystem::create_directories(upload);
  int imports = 0;
  auto measure = [&](const char* what, WorkMode mode, auto&& setup) {
    double wall = 0, cpu = 0;
    {
      std::string error;
      auto driverHost = MakeUsbHost(UsbIpBackendName(host, port), "", &error);
      UsbLoader engine(driverHost);
      engine.SetProgramFolder(home);
      QuietView view;
      engine.BindView(&view);
      setup(engine);
      const double cpu0 = CpuSeconds();
      const int32_t r = engine.Run(mode);
      const auto end = Clock::now();
      cpu = CpuSeconds() - cpu0;
      wall = std::chrono::duration<double>(end - view.stageOpen).count();
      if (r != 0) {
        std::printf("%s over USB/IP failed: %d %s\n", what, r, engine.ErrorMessage().c_str());
        return;
      }
    }  // the import is dropped here; the emulator reports it
    const double minimum = sim.StageMinimumMs(++imports) / 1000.0;
    const double rate = static_cast<double>(bytes) / wall / 1e6;
    if (!pace) {
      std::printf("%s over USB/IP (unpaced): second stage %.2f s, %.2f MB/s, %.3f s host CPU per MiB\n", what, wall,
                  rate, cpu / mib);
      return;
    }
    // The model's minimum over the bytes: what the protocol leaves of the
    // full-speed bulk rate (19 packets of 64 bytes per 1 ms frame).
    const double bus = 19.0 * 64 * 1000 / 1e6;
    if (nand.Any()) {
      // The minimum now holds the flash's busy times as well: the bulk rate
      // share is not the protocol's alone.
      std::printf(
          "%s over USB/IP (paced, full speed, NAND program %u us/page, erase %u us/block, read %u us/page): "
          "second stage %.2f s, the emulator's minimum %.2f s (%.1f %%), %.2f MB/s; %.3f s host CPU per MiB\n",
          what, nand.programUs, nand.eraseUs, nand.readUs, wall, minimum, minimum > 0 ? 100.0 * minimum / wall : 0,
          rate, cpu / mib);
      return;
    }
    std::printf(
        "%s over USB/IP (paced, full speed): second stage %.2f s, the emulator's minimum %.2f s (%.1f %%), "
        "%.2f MB/s; the protocol leaves %.1f %% of the %.3f MB/s bulk rate; %.3f s host CPU per MiB\n",
        what, wall, minimum, minimum > 0 ? 100.0 * minimum / wall : 0, rate,
        minimum > 0 ? 100.0 * static_cast<double>(bytes) / minimum / 1e6 / bus : 0, bus, cpu / mib);
  };
  measure("code upgrade", WorkMode::CodeUpgrade, [&](UsbLoader& engine) {
    engine.SetPartitionTable(table);
    engine.SetDataFolder(table.dataFolder);
    engine.SetRangeIndex(0);
  });
  measure("read-back of the area", WorkMode::ReadCode, [&](UsbLoader& engine) {
    engine.SetDataFolder(upload);
    engine.SetOutputPath(upload + "upload_range.bin");
    engine.SetRangeIndex(2);
    engine.SetRange(0x100000, 0x100000 + static_cast<uint32_t>(bytes) - 1);
  });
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
