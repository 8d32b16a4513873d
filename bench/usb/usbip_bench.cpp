// Bulk traffic through the USB/IP client backend against a handset-sim
// usbip process on loopback:
//   - unpaced: MB/s of bulk OUT (CMD_WRITE_MULTI_PAGE of whole blocks, with
//     their ECC answers) and bulk IN (CMD_READ_BLOCK), and this process's
//     CPU seconds per MiB moved;
//   - paced (full-speed bus model): the wall time of the same traffic
//     against the bus model's own minimum plus the flash's busy time, as
//     the emulator reports them when it ends.
//
//   usbip_bench [--blocks N] [--paced-blocks N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/backends/usbip/usbip_backend.h"

// Spawns an emulator process, reads its port from the first line of its output and drives it over
// loopback as a USB host would. Run boots the first device that arrives, waits for a second one,
// then times block writes and block reads on that one. The main function does this twice, each
// time with a fresh emulator, and for the paced run sets the measured times beside the figures the
// emulator prints as it ends.
extern char** environ;

namespace {

using namespace tarnoset::usb;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// User plus system time of all threads in this process, so work the backend does on threads of its
// own is counted; the emulator is a child process and is not. Callers subtract two readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string ProgramDir() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  // Keeps the trailing slash. If readlink fails, the path is empty, rfind gives npos, npos + 1
  // wraps to 0 and the result is an empty string.
  return p.substr(0, p.rfind('/') + 1);
}

class Emulator {
 public:
  // Blocks until the child has printed one line or closed its output.
  explicit Emulator(std::vector<std::string> extra) : errPath_("/tmp/usbip_bench." + std::to_string(getpid())) {
    std::vector<std::string> args{ProgramDir() + "handset-sim", "usbip", "--port", "0", "--stage-delay", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change before the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below ends if the child exits without printing
    // a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // Takes the digits after the last colon, so a line ending in ":4000" gives 4000. Without a
    // colon port stays 0, which stands for a failed start.
    if (line.rfind(':') != std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  // Ends the emulator; returns its closing summary line.
  std::string Stop() {
    // The destructor calls Stop again; pid_ is -1 by then, so no signal goes to a process already
    // reaped. Waiting before the file is read ensures that the closing line has been written.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(errPath_);
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (line.find("bus full speed") != std::string::npos || line.find("bus high speed") != std::string::npos)
        last = line;
    }
    unlink(errPath_.c_str());
    return last;
  }
  ~Emulator() { Stop(); }
  uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  std::string errPath_;
};

// Keeps each arrived device in order and drops none on removal, so an index stays valid when the
// first device goes away.
class Arrivals final : public BackendListener {
 public:
  void OnArrival(std::shared_ptr<BackendDevice> device) override {
    std::lock_guard lock(m_);
    devices_.push_back(std::move(device));
    cv_.notify_all();
  }
  void OnRemoval(uint32_t) override {}
  // Counts from 1 and waits up to 10 s for the nth arrival since the listener was set; null on
  // timeout.
  std::shared_ptr<BackendDevice> Get(size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return devices_.size() >= n; })) return nullptr;
    return devices_[n - 1];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<BackendDevice>> devices_;
};

// Four control transfers in a fixed order: the payload, a 6-byte read, an empty transfer with
// value 1, and another read. The && chain stops at the first that does not complete.
bool Request(BackendDevice& rom, Bytes payload) {
  auto ctl = [&](uint8_t type, uint8_t request, uint16_t value, Bytes& data) {
    return ControlTransferSync(rom, {type, request, value, 0, static_cast<uint16_t>(data.size())}, data.data(), 3000)
               .status == TransferStatus::kCompleted;
  };
  Bytes status(6), none;
  return ctl(0x21, 1, 0, payload) && ctl(0xA1, 3, 0, status) && ctl(0x21, 1, 1, none) && ctl(0xA1, 3, 0, status);
}

// Parameters go in little-endian from byte 4, so at most 15 fit in the 64 bytes. A fourth
// parameter of 2048 fills bytes 16 to 19 with 00 08 00 00.
Bytes Frame(uint16_t code, std::vector<uint32_t> p) {
  Bytes f(64, 0);
  f[0] = 0x55;
  f[1] = 0xAA;
  f[2] = static_cast<uint8_t>(code);
  for (size_t k = 0; k < p.size(); ++k) {
    for (int s = 0; s < 4; ++s) f[4 + 4 * k + s] = static_cast<uint8_t>(p[k] >> (8 * s));
  }
  return f;
}

// A block write of 64 + 131072 bytes goes out as transfers of 65536, 65536 and 64 bytes.
bool Out(BackendDevice& d, Bytes bytes) {
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, bytes.size() - at));
    if (BulkTransferSync(d, 0x02, bytes.data() + at, n, 5000).status != TransferStatus::kCompleted) return false;
  }
  return true;
}

// One transfer may bring fewer bytes than asked for, so it reads on until n are there. An empty
// transfer counts as failure, or the loop could spin forever.
bool In(BackendDevice& d, size_t n) {
  Bytes buffer(n);
  size_t got = 0;
  while (got < n) {
    const TransferResult r = BulkTransferSync(d, 0x81, buffer.data() + got, static_cast<uint32_t>(n - got), 5000);
    if (r.status != TransferStatus::kCompleted || r.length == 0) return false;
    got += r.length;
  }
  return true;
}

struct Figures {
  double outSeconds = 0, inSeconds = 0, outCpu = 0, inCpu = 0;
  bool ok = false;
};

Figures Run(uint16_t port, uint32_t blocks) {
  Figures f;
  UsbIpOptions options;
  options.port = port;
  options.relistMs = 50;
  UsbIpBackend backend(options);
  Arrivals arrivals;
  backend.SetListener(&arrivals);
  std::shared_ptr<BackendDevice> rom = arrivals.Get(1);
  if (!rom) return f;
  // The count byte is the number of 4-byte words less one: 64 / 4 - 1 = 15.
  Bytes load{'L', 15};
  load.resize(2 + 64, 0x11);
  if (!Request(*rom, {'S', 0, 0, 0, 0}) || !Request(*rom, load) || !Request(*rom, {'S', 0, 0, 0, 0}) ||
      !Request(*rom, {'J'})) {
    return f;
  }
  std::shared_ptr<BackendDevice> stage = arrivals.Get(2);
  if (!stage) return f;
  const uint32_t blockBytes = 64 * 2048;
  Bytes data(blockBytes);
  // The shifted term changes every 1024 bytes, so the pages of a block differ from one another.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
  // Sent and answered before the clock starts, so its time stays out of outSeconds.
  if (!Out(*stage, Frame(10, {1, 0, 0, 1 + blocks})) || !In(*stage, 64)) return f;
  double cpu = CpuSeconds();
  Clock::time_point start = Clock::now();
  for (uint32_t b = 1; b <= blocks; ++b) {
    Bytes all = Frame(8, {b, 0, 64, 2048, blockBytes, 0, 0});
    all.insert(all.end(), data.begin(), data.end());
    // Each block waits for its answer of 64 + 64 * 32 = 2112 bytes, so the timing includes the
    // round trip.
    if (!Out(*stage, all) || !In(*stage, 64 + 64 * 32)) return f;
  }
  f.outSeconds = Seconds(start);
  f.outCpu = CpuSeconds() - cpu;
  cpu = CpuSeconds();
  start = Clock::now();
  for (uint32_t b = 1; b <= blocks; ++b) {
    if (!Out(*stage, Frame(11, {b, 64, 2048})) || !In(*stage, blockBytes + 64)) return f;
  }
  f.inSeconds = Seconds(start);
  f.inCpu = CpuSeconds() - cpu;
  // arrivals is declared after backend and destroyed before it, so the backend must let go of the
  // pointer first.
  backend.SetListener(nullptr);
  f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t blocks = 64, pacedBlocks = 16;
  // Options are read in pairs; a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    if (std::strcmp(argv[i], "--paced-blocks") == 0) pacedBlocks = static_cast<uint32_t>(std::stoul(argv[i + 1]));
  }
  const double mib = blocks * 128.0 / 1024.0;
  {
    Emulator sim({});
    if (sim.port == 0) {
      std::fprintf(stderr, "usbip_bench: handset-sim did not start\n");
      return 1;
    }
    const Figures f = Run(sim.port, blocks);
    if (!f.ok) {
      std::fprintf(stderr, "usbip_bench: the unpaced run failed\n");
      return 1;
    }
    std::printf("unpaced, %u blocks of 128 KiB (%.1f MiB) each way over loopback:\n", blocks, mib);
    // 1.048576 turns MiB into MB: 64 blocks are 8 MiB or 8.39 MB, which in 0.5 s makes 16.8 MB/s.
    std::printf("  bulk OUT (programming): %7.1f MB/s, host CPU %.3f s per MiB\n", mib * 1.048576 / f.outSeconds,
                f.outCpu / mib);
    std::printf("  bulk IN  (read-back):   %7.1f MB/s, host CPU %.3f s per MiB\n", mib * 1.048576 / f.inSeconds,
                f.inCpu / mib);
  }
  {
    Emulator sim({"--pace"});
    const Figures f = Run(sim.port, pacedBlocks);
    // The summary is read after the emulator has ended, since it reports its totals only then.
    const std::string summary = sim.Stop();
    if (!f.ok) {
      std::fprintf(stderr, "usbip_bench: the paced run failed\n");
      return 1;
    }
    double busMs = 0, flashMs = 0;
    const size_t b = summary.find("bus minimum ");
    const size_t fl = summary.find("flash busy ");
    // 12 and 11 are the lengths of the two search texts, so stod starts at the number. A text not
    // found leaves its figure at 0.
    if (b != std::string::npos) busMs = std::stod(summary.substr(b + 12));
    if (fl != std::string::npos) flashMs = std::stod(summary.substr(fl + 11));
    const double wallMs = (f.outSeconds + f.inSeconds) * 1000;
    std::printf(
        "paced full-speed model, %u blocks each way: %.0f ms on the wall, the model's own minimum %.0f ms"
        " for all traffic of the session (boot included) + flash busy %.0f ms\n",
        pacedBlocks, wallMs, busMs, flashMs);
    std::printf(
        "  the model's time as a share of the wall time: %.1f %% (the boot's transfers count in the model only)\n",
        100.0 * (busMs + flashMs) / wallMs);
    // A block is 0.131072 MB. The ceiling is 19 bulk packets of 64 bytes in each 1 ms frame: 19 *
    // 64 * 1000 = 1,216,000 bytes per second.
    std::printf("  bulk rate: %.3f MB/s programming, %.3f MB/s read-back (full-speed ceiling 1.216 MB/s)\n",
                pacedBlocks * 0.131072 / f.outSeconds, pacedBlocks * 0.131072 / f.inSeconds);
  }
  return 0;
}
