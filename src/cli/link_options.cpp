#include "cli/link_options.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "cli/cli_options.h"

namespace tarnoset {

void RegisterLinkOptions(CLI::App& app, LinkOptions& options) {
  app.add_option("--port", options.port, "serial port: a device path (/dev/ttyUSB0, a pty) or COMn");
  app.add_option("--baud", options.baud, "loader speed after the boot: 115200, 460800 or 921600")
      ->check(CLI::IsMember({115200u, 460800u, 921600u}));
  app.add_flag("--debug", options.debug, "debug mode: error boxes and dl_log.txt in the program folder");
}

int32_t BaudChoiceOf(uint32_t baud) {
  if (baud == 921600) return 2;
  if (baud == 460800) return 1;
  return 0;
}

int32_t RunWithInterrupt(EngineCore& engine, const std::function<int32_t()>& run) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  // Blocked before the worker starts, so that it inherits the mask and the
  // signals reach only the descriptor below.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int doneFd = eventfd(0, EFD_CLOEXEC);

  int32_t result = 0;
  if (doneFd < 0) {
    if (signalFd >= 0) close(signalFd);
    result = run();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  }
  std::thread worker([&] {
    result = run();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(doneFd, &one, sizeof one);
  });
  for (;;) {
    pollfd p[2] = {{doneFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(p, signalFd >= 0 ? 2 : 1, -1) < 0) continue;
    if ((p[0].revents & POLLIN) != 0) break;
    if (signalFd >= 0 && (p[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t n = read(signalFd, &info, sizeof info);
      engine.RequestStop();  // the run notices it at its next wait and ends
    }
  }
  worker.join();
  if (signalFd >= 0) close(signalFd);
  close(doneFd);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

int ExitStatusOf(const EngineCore& engine, int32_t result) {
  if (engine.StopRequested()) return kExitStopped;
  return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace tarnoset
