#include "cli/link_options.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/cli_options.h"

namespace tarnoset {

void RegisterLinkOptions(CLI::App& app, LinkOptions& options) {
  app.add_option("--port", options.port, "serial port: a device path (/dev/ttyUSB0, a pty) or COMn");
  app.add_option("--baud", options.baud, "loader speed after the boot: 115200, 460800 or 921600")
      ->check(CLI::IsMember({115200u, 460800u, 921600u}));
  app.add_flag("--debug", options.debug, "debug mode: error boxes and dl_log.txt in the program folder");
}

InterruptWatch::InterruptWatch() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &previous_);
  signalFd_.Reset(signalfd(-1, &signals, SFD_CLOEXEC));
}

InterruptWatch::~InterruptWatch() {
  signalFd_.Reset();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void InterruptWatch::WaitForRun(RunController& controller) {
  for (;;) {
    pollfd p[2] = {{controller.DoneFd(), POLLIN, 0}, {signalFd_.Get(), POLLIN, 0}};
    if (::poll(p, signalFd_ ? 2 : 1, -1) < 0) continue;
    if ((p[0].revents & POLLIN) != 0) break;
    if (signalFd_ && (p[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t n = read(signalFd_.Get(), &info, sizeof info);
      controller.RequestStop();  // the run notices it at its next wait and ends
    }
  }
  controller.Wait();
}

int ExitStatusOf(const RunOutcome& outcome) {
  if (outcome.stopped) return kExitStopped;
  return outcome.result == 0 ? kExitOk : kExitFailed;
}

}  // namespace tarnoset
