// flash_link_bench: how close a serial code upgrade and read-back come to the
// line's own speed. Starts handset-sim on a pty (paced at the line's bit rate
// and the NAND's timings, or unpaced for the host's own cost), runs
// tarnoset-cli upgrade and read on a K9F1G08-sized flash (1024 blocks of
// 128 KiB), and times the phases from the CLI's JSON events:
//
//   programming: status "Write partition_#01..." to the end of the run
//                (every partition and the boot image)
//   read-back:   status "Read NAND_BOOT..." to the end of the run
//
// Efficiency = payload bytes / (elapsed seconds x line bytes per second),
// the line carrying 10 bits a byte (8N1). The whole run is set beside the
// line's minimum for every byte it exchanges, taken from the emulator's
// event log, plus the protocol's fixed pauses, and once more with the
// emulated NAND's own busy time (erase, program and read times) added. CPU
// seconds and peak RSS are those of the tarnoset-cli process, for the whole
// run and for the phase alone (per MiB of payload, and as a share of one
// core over the phase). With --burst N the emulator hands its paced bytes
// over N at a time, as some USB serial adapters do.
//
//   flash_link_bench [--baud 921600] [--mib 16] [--burst N] [--unpaced]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/program_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnoset::Format;
using namespace std::string_literals;

constexpr uint32_t kBlock = 0x20000;
// K9F1G08: tPROG 200 us a page, tBERS 2 ms a block, tR 25 us a page.
constexpr double kProgramUs = 200, kEraseUs = 2000, kReadUs = 25;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args, const std::string& stdoutFile = {}) {
  int fds[2] = {-1, -1};
  if (stdoutFile.empty() && pipe(fds) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (stdoutFile.empty()) {
      dup2(fds[1], 1);
      close(fds[0]);
    } else {
      const int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    }
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (stdoutFile.empty()) close(fds[1]);
  return Child{pid, stdoutFile.empty() ? fds[0] : -1};
}

std::string Filler(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// CPU time of a running process so far, from the scheduler's own count of
// each thread's time on a CPU (nanoseconds; the clock-tick fields of
// /proc/PID/stat are too coarse for a few hundred milliseconds). A thread
// that already ended is missing, which can only make the phase's own figure
// larger.
double ProcessCpuSeconds(pid_t pid) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double nanos = 0;
    if (in >> nanos) seconds += nanos / 1e9;
  }
  return seconds;
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct RunTimes {
  int exitStatus = -1;
  double phaseStart = -1;  // seconds from the start of the run
  double end = 0;
  double cpuSeconds = 0;
  double cpuAtPhaseStart = 0;  // CPU seconds the run had used when the phase began
  long maxRssKiB = 0;
};

// Runs the CLI, timing the moment `phaseStatus` appears and the end.
RunTimes RunCli(const std::vector<std::string>& args, const std::string& phaseStatus) {
  RunTimes t;
  const auto start = Clock::now();
  Child child = Spawn(args);
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(child.out, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    if (t.phaseStart < 0 && pending.find("\"text\":\"" + phaseStatus + "\"") != std::string::npos) {
      t.phaseStart = std::chrono::duration<double>(Clock::now() - start).count();
      t.cpuAtPhaseStart = ProcessCpuSeconds(child.pid);
    }
    if (pending.size() > 4096) pending.erase(0, pending.size() - 4096);
  }
  close(child.out);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  t.end = std::chrono::duration<double>(Clock::now() - start).count();
  t.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  t.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  t.maxRssKiB = usage.ru_maxrss;
  return t;
}

// The bytes the run put on the line, from the emulator's event log: the
// boot ROM's requests at 115200 8E1, and at the loader's speed each command
// frame, its data and its answer.
struct LineBytes {
  double romBytes = 0;
  double loaderBytes = 0;
  double flashSeconds = 0;  // the emulated NAND's own busy time (paced runs)
};

LineBytes CountLineBytes(const std::string& eventsFile) {
  LineBytes bytes;
  std::ifstream in(eventsFile);
  std::string line;
  while (std::getline(in, line)) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object()) continue;
    if (e.value("stage", "") == "rom") {
      const std::string request = e.value("request", "");
      // 'L' carries its words; the others a few bytes each way.
      bytes.romBytes += request == "L" ? 2 + 4.0 * (e.value("words", 64)) + 1 : 6;
      continue;
    }
    if (!e.contains("code")) continue;
    double host = 64;
    const int code = e["code"].get<int>();
    if ((code == 8 || code == 9) && e.contains("params")) host += e["params"][4].get<double>();
    double device = 0;
    if (e.contains("answer") && e["answer"].is_object()) {
      const auto& a = e["answer"];
      if (a.value("kind", "") == "ack")
        device = 1;
      else
        device = a.value("bytes", 0.0);
    }
    bytes.loaderBytes += host + device;
    if (e.contains("params") && e["params"].is_array() && e["params"].size() >= 3) {
      const auto& p = e["params"];
      double us = 0;
      if (code == 10) us = kEraseUs;
      if (code == 8) us = p[2].get<double>() * kProgramUs;
      if (code == 9) us = p[1].get<double>() * kProgramUs;
      if (code == 11) us = p[1].get<double>() * kReadUs;
      if (code == 13) us = kReadUs;
      bytes.flashSeconds += us / 1e6;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t baud = 921600;
  uint32_t mib = 16;
  bool unpaced = false;
  uint32_t burst = 0;
  std::string bin;
  CLI::App app{"serial link efficiency of a code upgrade and a read-back", "flash_link_bench"};
  app.add_option("--baud", baud, "loader speed: 921600 or 460800");
  app.add_option("--mib", mib, "MiB of partition images (at least 1)");
  app.add_flag("--unpaced", unpaced, "no line pacing, no NAND timings: the host's own cost");
  app.add_option("--burst", burst, "the paced emulator passes its bytes on N at a time (0: as they cross the wire)");
  app.add_option("--bin", bin, "folder of tarnoset-cli and handset-sim (default: this program's folder)");
  CLI11_PARSE(app, argc, argv);
  if (bin.empty()) bin = tarnoset::ProgramFolder();
  if (bin.back() != '/') bin += '/';
  mib = std::max<uint32_t>(mib, 1);

  char pattern[] = "/tmp/tarnoset-bench-XXXXXX";
  const std::string work = std::string(mkdtemp(pattern)) + "/";
  std::filesystem::create_directories(work + "home");
  std::filesystem::create_directories(work + "fw");
  std::filesystem::copy_file(bin + "FlashChip.ini", work + "home/FlashChip.ini");

  // Four partitions of whole blocks from block 1 on, mib MiB in all.
  std::string boot = Filler(7, 0x4000);
  boot[0x20] = 0x67, boot[0x21] = 0x45, boot[0x22] = 0x23, boot[0x23] = 0x01, boot[0xFE] = 3;
  WriteFile(work + "fw/boot.bin", boot);
  const uint32_t blocks = mib * 8;
  const uint32_t per[4] = {blocks / 4, blocks / 4, blocks / 4, blocks - 3 * (blocks / 4)};
  std::string ptt = "[partition_table_config_start]\r\nnumber_of_partition=4\r\nBootNand=boot.bin\r\n";
  uint64_t payload = 0;
  uint32_t offsetBlock = 1;
  for (int i = 0; i < 4; ++i) {
    const uint32_t size = per[i] * kBlock;
    WriteFile(work + Format("fw/p%d.bin", i), Filler(100 + i, size));
    ptt += Format(
        "[partition#%02d]\r\npartition_id=0x%X\r\npartition_name=part%d\r\npartition_path=p%d.bin\r\n"
        "partition_size=0x%X\r\npartition_offset=0x%X\r\npartition_protected=0\r\n",
        i + 1, 0x10 + i, i, i, size, offsetBlock * kBlock);
    offsetBlock += per[i];
    payload += size;
  }
  WriteFile(work + "fw/fw.ptt", ptt);

  auto startSim = [&](const std::string& events) {
    std::vector<std::string> args = {bin + "handset-sim", "serial",  "--chip",           "EC,A1",    "--bad",
                                     "7,300,1020",        "--image", work + "flash.img", "--events", events};
    if (!unpaced) {
      // K9F1G08: tPROG 200 us a page, tBERS 2 ms a block, tR 25 us a page.
      for (const std::string& a : {std::string("--pace"), "--program-us"s, Format("%.0f", kProgramUs), "--erase-us"s,
                                   Format("%.0f", kEraseUs), "--read-us"s, Format("%.0f", kReadUs)})
        args.push_back(a);
      if (burst > 0) {
        args.push_back("--burst");
        args.push_back(std::to_string(burst));
      }
    }
    const std::string out = work + "sim.out";
    Child sim = Spawn(args, out);
    std::string pty;
    for (int i = 0; i < 200 && pty.empty(); ++i) {
      usleep(20000);
      std::ifstream in(out);
      std::getline(in, pty);
    }
    return std::make_pair(sim.pid, pty);
  };
  auto stopSim = [](pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  };

  const double lineBytesPerSecond = baud / 10.0;
  const std::vector<std::string> common = {"--home", work + "home", "--baud", std::to_string(baud), "--json"};
  std::printf("flash_link_bench: %u MiB of partitions in 4 images, %s at %u bits/s", mib,
              unpaced ? "unpaced" : "paced line and NAND timings", baud);
  if (!unpaced && burst > 0) std::printf(", bytes handed over %u at a time", burst);
  std::printf("\n");

  struct Phase {
    const char* name;
    std::vector<std::string> command;
    const char* status;
    uint64_t payload;
  };
  const std::vector<Phase> phases = {
      {"upgrade", {"upgrade", "--ptt", work + "fw/fw.ptt"}, "Write partition_#01...", payload + boot.size()},
      {"read", {"read", "--range", "ptt"}, "Read NAND_BOOT...", payload + 0x10000},
  };
  int failures = 0;
  for (const Phase& phase : phases) {
    const std::string events = work + phase.name + ".events";
    auto [pid, pty] = startSim(events);
    std::vector<std::string> args = {bin + "tarnoset-cli", "--port", pty};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), phase.command.begin(), phase.command.end());
    const RunTimes t = RunCli(args, phase.status);
    stopSim(pid);
    if (t.exitStatus != 0 || t.phaseStart < 0) {
      std::printf("  %s: the run failed (exit %d)\n", phase.name, t.exitStatus);
      ++failures;
      continue;
    }
    const double phaseSeconds = t.end - t.phaseStart;
    const LineBytes line = CountLineBytes(events);
    // The boot ROM talks 8E1 at 115200; the speed change pauses 500 ms and
    // the host settles 300 ms before its first command.
    const double minimum = line.romBytes / (115200 / 11.0) + 0.8 + line.loaderBytes / lineBytesPerSecond;
    const double mibPayload = static_cast<double>(phase.payload) / (1 << 20);
    std::printf("  %-8s payload %.2f MiB in %.2f s: %.2f MB/s", phase.name, mibPayload, phaseSeconds,
                phase.payload / phaseSeconds / 1e6);
    if (!unpaced) std::printf(", %.1f %% of the line", 100.0 * phase.payload / (phaseSeconds * lineBytesPerSecond));
    std::printf("\n           whole run %.2f s", t.end);
    if (!unpaced) {
      std::printf(" (line minimum for its %.0f bytes: %.2f s, %.1f %% of the run;", line.romBytes + line.loaderBytes,
                  minimum, 100.0 * minimum / t.end);
      std::printf("\n           with the flash's own busy time %.2f s: %.2f s, %.1f %% of the run)", line.flashSeconds,
                  minimum + line.flashSeconds, 100.0 * (minimum + line.flashSeconds) / t.end);
    }
    const double phaseCpu = t.cpuSeconds - t.cpuAtPhaseStart;
    std::printf("\n           host CPU %.3f s (%.4f s per MiB), %s alone %.3f s (%.4f s per MiB, %.2f %% of a core)",
                t.cpuSeconds, t.cpuSeconds / mibPayload, phase.name, phaseCpu, phaseCpu / mibPayload,
                100.0 * phaseCpu / phaseSeconds);
    std::printf(", peak RSS %.1f MiB\n", t.maxRssKiB / 1024.0);
  }
  std::filesystem::remove_all(work);
  return failures == 0 ? 0 : 1;
}
