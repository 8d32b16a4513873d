#include "cli/link_options.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/cli_options.h"
#include "run/usb_backends.h"

namespace tarnoset {

void RegisterLinkOptions(CLI::App& app, LinkOptions& options) {
  app.add_option("--port", options.ports,
                 "serial port: a device path (/dev/ttyUSB0, a pty) or COMn; once per handset, several run side by side")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--baud", options.baud, "loader speed after the boot: 115200, 460800 or 921600")
      ->check(CLI::IsMember({115200u, 460800u, 921600u}))
      ->type_name("N");
  app.add_flag("--debug", options.debug, "debug mode: error boxes and dl_log.txt in the program folder");
  app.add_option("--usbip", options.usbip, "USB over a USB/IP server HOST[:PORT] (port 3240), e.g. handset-sim usbip");
  app.add_flag("--usb", options.usb, "USB on this machine (libusb; the udev rules give access)");
  app.add_option("--device", options.device, "with --usbip or --usb: the handset by bus id (USB/IP) or VID:PID");
}

std::string LinkChoiceError(const LinkOptions& options, const std::string& command) {
  const int chosen = int{!options.ports.empty()} + int{!options.usbip.empty()} + int{options.usb};
  if (chosen == 0) return command + " needs --port NAME, --usbip HOST[:PORT] or --usb";
  if (chosen > 1) return "choose one link: --port NAME, --usbip HOST[:PORT] or --usb";
  std::string host;
  uint16_t port = 0;
  if (!options.usbip.empty() && !ParseUsbIpAddress(options.usbip, &host, &port)) {
    return "--usbip takes HOST or HOST:PORT (port 1..65535), not " + options.usbip;
  }
  if (!options.device.empty() && !options.ports.empty()) return "--device goes with --usbip or --usb";
  if (!options.device.empty() && options.usb && !IsVidPid(options.device)) {
    return "with --usb, --device takes VID:PID in hex (1209:0001), not " + options.device;
  }
  return "";
}

std::string UsbBackendOf(const LinkOptions& options) {
  if (options.usb) return kLibUsbBackend;
  if (options.usbip.empty()) return "";
  std::string host;
  uint16_t port = 0;
  ParseUsbIpAddress(options.usbip, &host, &port);
  return UsbIpBackendName(host, port);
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

void InterruptWatch::WaitForRun(RunController& controller) { WaitForRuns({&controller}); }

void InterruptWatch::WaitForRuns(const std::vector<RunController*>& controllers) {
  std::vector<RunController*> going = controllers;
  while (!going.empty()) {
    std::vector<pollfd> p;
    for (RunController* c : going) p.push_back({c->DoneFd(), POLLIN, 0});
    if (signalFd_) p.push_back({signalFd_.Get(), POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (signalFd_ && (p.back().revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t n = read(signalFd_.Get(), &info, sizeof info);
      // Each run notices it at its next wait and ends.
      for (RunController* c : going) c->RequestStop();
    }
    std::vector<RunController*> still;
    for (size_t i = 0; i < going.size(); ++i) {
      if ((p[i].revents & POLLIN) == 0) still.push_back(going[i]);
    }
    going = still;
  }
  for (RunController* c : controllers) c->Wait();
}

int ExitStatusOf(const RunOutcome& outcome) {
  if (outcome.stopped) return kExitStopped;
  return outcome.result == 0 ? kExitOk : kExitFailed;
}

}  // namespace tarnoset
