#include "cli/link_options.h"

#include <memory>
#include <set>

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
  app.add_option("--usbip", options.usbip,
                 "USB over a USB/IP server HOST[:PORT] (port 3240), e.g. handset-sim usbip; once per server, one "
                 "handset each, several run side by side")
      ->type_name("HOST[:PORT]")
      ->allow_extra_args(false);
  app.add_flag("--usb", options.usb, "USB on this machine (libusb; the udev rules give access)");
  app.add_option("--device", options.devices,
                 "with --usbip or --usb: the handset by bus id (USB/IP; on this machine the port path, 1-4.2) or "
                 "VID:PID; several bus ids on one backend run side by side")
      ->type_name("BUSID|VID:PID")
      ->allow_extra_args(false);
  app.add_option("--wait", options.waitSeconds,
                 "seconds to wait for the handset to answer (its boot ROM on the port, its DFU device on USB) before "
                 "the run fails; default: until Ctrl-C")
      ->check(CLI::Range(1u, 86400u))
      ->type_name("SECONDS");
}

namespace {

// "1-4.2": a bus number, a dash, and port numbers joined by dots.
bool IsPortPath(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == text.size()) return false;
  if (text.substr(0, dash).find_first_not_of("0123456789") != std::string::npos) return false;
  // `last` is the previous character, with '-' standing for the start. A dot is accepted only
  // after a digit; otherwise it falls through to the digit test and fails. So "1-4.2" passes,
  // "1-.2" and "1-4..2" fail in the loop, and "1-4." fails at the final return.
  char last = '-';
  for (size_t i = dash + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && last != '.' && last != '-') {
      last = c;
      continue;
    }
    if (c < '0' || c > '9') return false;
    last = c;
  }
  return last != '.';
}

// Builds the name from the parsed host and port, not from the text as typed, so the duplicate
// check and the handset names share one form. The address must already have parsed.
std::string ServerName(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  ParseUsbIpAddress(address, &host, &port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string LinkChoiceError(const LinkOptions& options, const std::string& command) {
  // Counts kinds of link, not handsets: two --port options still add only 1.
  const int chosen = int{!options.ports.empty()} + int{!options.usbip.empty()} + int{options.usb};
  if (chosen == 0) return command + " needs --port NAME, --usbip HOST[:PORT] or --usb";
  if (chosen > 1) return "choose one link: --port NAME, --usbip HOST[:PORT] or --usb";
  std::string host;
  uint16_t port = 0;
  std::set<std::string> servers;
  for (const std::string& address : options.usbip) {
    if (!ParseUsbIpAddress(address, &host, &port)) {
      return "--usbip takes HOST or HOST:PORT (port 1..65535), not " + address;
    }
    if (!servers.insert(ServerName(address)).second) {
      return "--usbip " + address +
             " is given twice: for several handsets on one server give it once with a --device BUSID for each";
    }
  }
  if (!options.devices.empty() && !options.ports.empty()) return "--device goes with --usbip or --usb";
  if (options.usbip.size() > 1 && !options.devices.empty()) {
    return "--device picks handsets on one backend: with several --usbip servers each serves one handset, so "
           "leave --device out (or run one server with a --device BUSID per handset)";
  }
  std::set<std::string> seen;
  for (const std::string& device : options.devices) {
    if (!seen.insert(device).second) return "--device " + device + " is given twice";
    // Only --usb checks the form of a selector here; with --usbip a single bus id is passed on as
    // typed.
    if (options.usb && !IsVidPid(device) && !IsPortPath(device)) {
      return "with --usb, --device takes VID:PID in hex (1209:0001) or the port path (1-4.2), not " + device;
    }
    // Side by side, a handset's second stage is known only by the port its
    // DFU device is on: IDs are the same for every handset.
    if (options.devices.size() > 1 && IsVidPid(device)) {
      return "several handsets on one backend are told apart by their bus id (the port path), not by VID:PID " +
             device + ": give --device BUSID for each (tarnoset-cli devices lists them)";
    }
  }
  return "";
}

std::string UsbBackendOf(const LinkOptions& options) {
  if (options.usb) return kLibUsbBackend;
  if (options.usbip.empty()) return "";
  std::string host;
  uint16_t port = 0;
  ParseUsbIpAddress(options.usbip.front(), &host, &port);
  return UsbIpBackendName(host, port);
}

// Three shapes come out: several servers give one named handset each, one backend with at most one
// device gives a single unnamed handset, and several devices give shared entries named by their
// bus id. For example, --usb with --device 1-4 and --device 1-5 yields two "libusb" entries, both
// shared.
std::vector<UsbHandset> UsbHandsets(const LinkOptions& options) {
  std::vector<UsbHandset> handsets;
  if (options.usbip.size() > 1) {
    for (const std::string& address : options.usbip) {
      std::string host;
      uint16_t port = 0;
      ParseUsbIpAddress(address, &host, &port);
      handsets.push_back({UsbIpBackendName(host, port), "", false, ServerName(address)});
    }
    return handsets;
  }
  const std::string backend = UsbBackendOf(options);
  if (backend.empty()) return handsets;
  if (options.devices.size() <= 1) {
    handsets.push_back({backend, options.devices.empty() ? std::string() : options.devices.front(), false, ""});
    return handsets;
  }
  for (const std::string& device : options.devices) handsets.push_back({backend, device, true, device});
  return handsets;
}

InterruptWatch::InterruptWatch() = default;
InterruptWatch::~InterruptWatch() = default;

void InterruptWatch::WaitForRun(RunController& controller) { WaitForRuns({&controller}); }

void InterruptWatch::WaitForRuns(const std::vector<RunController*>& controllers) {
  std::vector<RunController*> going = controllers;
  while (!going.empty()) {
    std::vector<platform::Waitable> items;
    for (RunController* c : going) items.push_back(c->DoneWaitable());
    if (console_.Watching()) items.push_back(console_.Ready());
    const std::unique_ptr<bool[]> ready(new bool[items.size()]());
    if (!platform::WaitForAny(items.data(), items.size(), -1, ready.get())) continue;
    if (console_.Watching() && ready[items.size() - 1]) {
      console_.Take();
      // Each run notices it at its next wait and ends.
      for (RunController* c : going) c->RequestStop();
    }
    std::vector<RunController*> still;
    for (size_t i = 0; i < going.size(); ++i) {
      if (!ready[i]) still.push_back(going[i]);
    }
    going = still;
  }
  for (RunController* c : controllers) c->Wait();
}

int ExitStatusOf(const RunOutcome& outcome) {
  // Tested before the result, so a stopped run reports 3 whatever its result says.
  if (outcome.stopped) return kExitStopped;
  return outcome.result == 0 ? kExitOk : kExitFailed;
}

}  // namespace tarnoset
