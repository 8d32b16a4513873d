#pragma once
// The link options of tarnoset-cli (--port, --baud, --usbip, --usb,
// --device, --wait, --debug), shared by the commands that run an engine (info,
// upgrade, read, erase), and the wait for a run while Ctrl-C asks it to stop.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_events.h"
#include "platform/console_stop.h"
#include "run/run_controller.h"

namespace tarnoset {

struct LinkOptions {
  // --port NAME (a device path or COMn), once per handset: several run side
  // by side.
  std::vector<std::string> ports;
  uint32_t baud = 115200;  // --baud: 115200, 460800 or 921600
  bool debug = false;      // --debug: error boxes and dl_log.txt
  // --usbip HOST[:PORT]: a USB/IP server (port 3240), once per server: one
  // handset each, several run side by side.
  std::vector<std::string> usbip;
  bool usb = false;  // --usb: this machine's USB (libusb)
  // --device BUSID or VID:PID: which handset on USB; several bus ids run
  // side by side on the one backend.
  std::vector<std::string> devices;
  // --wait SECONDS: how long to wait for the handset to answer; 0 (not
  // given) until Ctrl-C.
  uint32_t waitSeconds = 0;
};

// One USB handset of a command line: its backend ("usbip:HOST:PORT" or
// "libusb"), its device selector ("" the first), whether it shares the
// backend with others, and its name in a run on several ("" alone).
struct UsbHandset {
  std::string backend;
  std::string device;
  bool shared = false;
  std::string name;
};

// The USB handsets the options name (empty for the serial link). Assumes
// LinkChoiceError found nothing wrong.
std::vector<UsbHandset> UsbHandsets(const LinkOptions& options);

// "" when the options name exactly one link that `command` can run on;
// otherwise what is wrong, as a usage message.
std::string LinkChoiceError(const LinkOptions& options, const std::string& command);

// The request's USB backend for --usbip or --usb ("" for the serial link);
// the first server's when several are given.
std::string UsbBackendOf(const LinkOptions& options);

// Adds the link options to `app` (global: before or after the command).
void RegisterLinkOptions(CLI::App& app, LinkOptions& options);

// Ctrl-C and termination ask the runs to stop while this lives (make it
// before the run starts, so that on POSIX the worker inherits the mask).
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits for the controller's run to end; each signal meanwhile asks it to
  // stop, and the wait goes on until the run has ended.
  void WaitForRun(RunController& controller);
  // The same for runs side by side: a signal asks every one to stop.
  void WaitForRuns(const std::vector<RunController*>& controllers);

 private:
  platform::ConsoleStop console_;
};

// The exit status of an ended run: 0 success, 3 stopped, 1 failed.
int ExitStatusOf(const RunOutcome& outcome);

}  // namespace tarnoset
