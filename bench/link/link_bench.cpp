// bench_link [IDLE_SECONDS]: measurements of the serial link, printed.
//
// 1. CPU time of a wait for the boot ROM that nobody answers, over
//    IDLE_SECONDS (default 10), scaled to 60 s.
// 2. Time from the run's start (the emulator announces 0x81 at once and
//    every 50 ms) to "chip identified" against handset-sim --pace at
//    921600, beside the line's minimum for the bytes exchanged and the
//    protocol's fixed pauses.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "common/program_folder.h"
#include "core/run_view.h"
#include "link/uart/uart_boot.h"
#include "run/uart_loader.h"

namespace tarnoset {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void IdleWait(int seconds) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  UartLoader engine(name);  // owns the stop wake-up
  SerialPort& port = engine.Port();
  if (OpenPort(port, name, nullptr) != 0) return;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    engine.RequestStop();
  });
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  ConnectBootRom(port);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  stopper.join();
  std::printf("idle wait for the boot ROM: %.3f s wall, %.4f s CPU (%.4f %%), %.4f s CPU per 60 s\n", wall, cpu,
              100.0 * cpu / wall, cpu * 60.0 / wall);
  close(master);
  close(slave);
}

// Times the status texts of a run.
class TimingView : public SilentRunView {
 public:
  Clock::time_point start = Clock::now();
  double connected = -1, identified = -1;
  void SetStatusText(const std::string& text) override {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (text == "改变波特率到115200！" && connected < 0) connected = t;
    if (text == "Get Flash IBT!" && identified < 0) identified = t;
  }
};

// The line's minimum: every byte of the exchange, one after the other.
double LineMinimumSeconds(size_t loaderBytes) {
  const double rom = 115200.0 / 11;   // 8E1
  const double slow = 115200.0 / 10;  // 8N1
  const double fast = 921600.0 / 10;
  // 'D' out and back; the eight preparation requests and their answers.
  double bytesRom = 2 + (2 + 1 + 1 + 21 + 5 + 2 + 5 + 6) + (1 + 5 + 16 + 1 + 1 + 4 + 1 + 1);
  // Address, the loads with their count bytes and 'O's, address, 'J'.
  const size_t loads = (loaderBytes + 255) / 256;
  bytesRom += 5 + 1 + static_cast<double>(loaderBytes + loads * 3) + 5 + 1 + 1;
  const double bytesSlow = 1 + 64;   // 0xBE, CMD_SET_BAUD_RATE
  const double bytesFast = 64 + 64;  // CMD_READ_NAND_ID and its answer
  return bytesRom / rom + bytesSlow / slow + bytesFast / fast;
}

void ChipIdentification() {
  const std::string sim = ProgramFolder() + "handset-sim";
  int out[2];
  if (pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(sim.c_str(), sim.c_str(), "serial", "--pace", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string path;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
  if (path.empty()) {
    std::printf("handset-sim did not start (%s)\n", sim.c_str());
    return;
  }
  std::vector<uint8_t> image;
  LoadRamLoaderImage(kSerialLoaderId, image, "");
  TimingView view;
  UartLoader engine(path);
  engine.SetProgramFolder(ProgramFolder());
  engine.BindView(&view);
  engine.SetBaudChoice(2);
  view.start = Clock::now();
  const int32_t result = engine.Run(static_cast<WorkMode>(-1));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  const double line = LineMinimumSeconds(image.size());
  const double pauses = 0.050 + 0.500 + 0.300;  // 0xBE after 'J', speed change, settle
  std::printf(
      "first 0x81 to chip identified (paced handset-sim, 921600): %.3f s (result %d); "
      "boot and loader done after %.3f s\n",
      view.identified, result, view.connected);
  std::printf("  line minimum for the bytes exchanged %.3f s + fixed pauses %.3f s = %.3f s; overhead %.3f s\n", line,
              pauses, line + pauses, view.identified - line - pauses);
}

}  // namespace
}  // namespace tarnoset

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 10;
  // FlashChip.ini and handset-sim lie beside this program in a build.
  tarnoset::IdleWait(idle);
  tarnoset::ChipIdentification();
  return 0;
}
