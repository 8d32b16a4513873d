// orvask-ctl: hosts the Orvask driver over a USB backend and runs a sequence
// of steps against it, printing one JSON object per step. A technician uses
// it to check that the driver reaches a handset; the tests use it to drive
// the driver from outside.

#include <CLI/CLI.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/version.h"
#include "driver/ctl/ctl_steps.h"
#include "driver/host.h"
#include "sim/dfu/dfu_device.h"
#include "usb/backends/in_process/in_process_backend.h"
#include "usb/backends/libusb/libusb_backend.h"
#include "usb/backends/usbip/usbip_backend.h"

namespace {

using namespace tarnoset;

// Printed by --help after the options, since main passes it to app.footer. The step words
// themselves are checked by ParseStep, so a verb changed there needs its line changed here too.
constexpr const char* kStepHelp = R"(Steps (arguments, or lines of --script; words split by spaces or commas):
  list                          the Orvask device interfaces present; bytes = their count
  open [N]                      open interface N of the list (default 0); bytes = the handle's number
  close [h=N]                   close a handle (default: the last opened)
  ioctl CODE [in=HEX] [out=N] [h=N]
                                any control code, by name (IOCTL_DFU_GETSTATUS, DFU_GETSTATUS)
                                or number (0x222038); HEX is byte pairs, "@config" stands for the
                                device's configuration descriptor, "-" for nothing; out = output length
  timeout TENTHS                IOCTL_SET_READ_TIMEOUT with one byte
  dnload BLOCK [HEX]            IOCTL_DFU_DNLOAD: block number, @config, data
  upload BLOCK [out=N]          IOCTL_DFU_UPLOAD (out default 4096)
  getstatus [out=N]  getstate [out=N]  clrstatus  abort  detach
                                the other DFU codes with @config as input
  pnp EVENT [dev=N]             start, stop (query-stop then stop), remove (query-remove then
                                remove), query-stop, cancel-stop, stop-device, query-remove,
                                cancel-remove, remove-device, surprise, capabilities,
                                text-location, text-description, power-system STATE,
                                power-device STATE, system-control
  plug | unplug [dev=N]         plug another simulated device, or pull one out
  wait MS                       sleep
  unanswered N                  wait (up to 10 s) until the simulated devices have held N
                                requests unanswered (--sim-fault noanswer); bytes = that count
  bg STEP                       run STEP on a thread of its own (its line comes when it ends)
  join                          wait for the background steps
Each step prints {"step", "status" (0x%08X), "bytes", "out" (hex)}. Exit status: 0 when the
steps ran, 2 for bad usage.)";

// Maps a --sim-fault request name to its bRequest number and reports which table it came from. The
// number alone is ambiguous: "detach" and "std-getstatus" are both 0, and only classRequest tells
// the DFU class request from the standard USB one. An unknown name returns nullopt and leaves
// classRequest as it was.
std::optional<uint8_t> RequestCode(const std::string& name, bool* classRequest) {
  static const std::pair<const char*, uint8_t> kClass[] = {
      {"detach", 0}, {"dnload", 1}, {"upload", 2}, {"getstatus", 3}, {"clrstatus", 4}, {"getstate", 5}, {"abort", 6}};
  static const std::pair<const char*, uint8_t> kStandard[] = {
      {"std-getstatus", 0}, {"std-getdescriptor", 6}, {"std-setconfiguration", 9}, {"std-setinterface", 11}};
  for (const auto& [text, code] : kClass) {
    if (name == text) {
      *classRequest = true;
      return code;
    }
  }
  for (const auto& [text, code] : kStandard) {
    if (name == text) {
      *classRequest = false;
      return code;
    }
  }
  return std::nullopt;
}

// ACTION:REQUEST[:SKIP[:COUNT[:VALUE]]]
bool ParseFault(const std::string& text, sim::DfuFault* fault) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Each pass takes the text up to the next colon, and the push after the loop takes the rest.
  // Text without a colon thus yields one part and fails the size check, while a trailing colon
  // yields an empty last part.
  for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(text.substr(start, colon - start));
  }
  parts.push_back(text.substr(start));
  if (parts.size() < 2 || parts.size() > 5) return false;
  using Action = sim::DfuFault::Action;
  static const std::pair<const char*, Action> kActions[] = {{"stall", Action::kStall},
                                                            {"noanswer", Action::kNoAnswer},
                                                            {"delay", Action::kDelay},
                                                            {"short", Action::kShortAnswer},
                                                            {"dfuerror", Action::kDfuError}};
  bool known = false;
  for (const auto& [name, action] : kActions) {
    if (parts[0] == name) {
      fault->action = action;
      known = true;
    }
  }
  auto request = RequestCode(parts[1], &fault->classRequest);
  if (!known || !request) return false;
  fault->bRequest = *request;
  // Base 0 lets the numbers be decimal or 0x hex. std::stoul throws on an empty or non-numeric
  // field and on one out of range, so "stall:dnload:" is refused here rather than read as skip 0.
  try {
    if (parts.size() > 2) fault->skip = static_cast<uint32_t>(std::stoul(parts[2], nullptr, 0));
    if (parts.size() > 3) fault->count = static_cast<uint32_t>(std::stoul(parts[3], nullptr, 0));
    if (parts.size() > 4) {
      // VALUE is stored in all three forms because its meaning depends on the action; nothing here
      // picks one. For 500 that makes delayMs 500, length 500 and status 0xF4, the low byte of
      // 0x1F4.
      const unsigned long value = std::stoul(parts[4], nullptr, 0);
      fault->delayMs = static_cast<uint32_t>(value);
      fault->length = static_cast<uint16_t>(value);
      fault->status = static_cast<sim::DfuStatus>(value & 0xFF);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Turns pairs of hex digits into bytes: "0a1F" becomes 0x0A, 0x1F. Empty text is valid and gives
// no bytes. An odd length fails before anything is read, and a bad digit stops the loop with the
// earlier bytes still in the result, so callers must look at ok first.
std::vector<uint8_t> ParseHex(const std::string& text, bool* ok) {
  std::vector<uint8_t> bytes;
  *ok = text.size() % 2 == 0;
  for (size_t i = 0; *ok && i < text.size(); i += 2) {
    *ok = std::isxdigit(static_cast<unsigned char>(text[i])) && std::isxdigit(static_cast<unsigned char>(text[i + 1]));
    if (*ok) bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Accepts exactly one colon with one to four hex digits on each side, so "1209:0001" gives 0x1209
// and 0x0001. The length and digit checks come first so that std::stoul cannot throw and each
// value fits 16 bits. On failure vid and pid are left alone.
bool ParseUsbId(const std::string& text, uint16_t& vid, uint16_t& pid) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 4 || text.size() - colon - 1 == 0 ||
      text.size() - colon - 1 > 4 || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos ||
      text.find(':', colon + 1) != std::string::npos) {
    return false;
  }
  vid = static_cast<uint16_t>(std::stoul(text.substr(0, colon), nullptr, 16));
  pid = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  return true;
}

// Splits HOST[:PORT]. When no port is given, port keeps the value the caller put there, which is
// how main supplies the default. An empty host is refused.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  host = text;
  // Only a single colon separates a port. Text with several, such as the IPv6 address "::1", is
  // taken whole as the host.
  if (colon != std::string::npos && text.find(':') == colon) {
    const std::string number = text.substr(colon + 1);
    // The limit of five digits keeps std::stoul within range; the check on the value then refuses
    // 0 and numbers such as 70000.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long value = std::stoul(number);
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    host = text.substr(0, colon);
  }
  return !host.empty();
}

// The device comes from the backend's own thread: wait for its interface.
bool WaitForInterface(orvask::DriverHost& host, uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // Lets the PnP work already queued finish first, so a device that is just coming up is counted
    // in this pass.
    host.kernel().pnp().WaitIdle();
    if (!host.Interfaces().empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Checks all options and parses every step before the host is created, so bad usage ends with 2
// and no driver loaded. Then it starts one backend, runs the steps through a Session and returns
// 0, whatever status the steps reported; a step's failure shows only in its output line. A libusb
// backend that cannot start returns 1.
int main(int argc, char** argv) {
  CLI::App app{"orvask-ctl: hosts the Orvask DFU driver over a USB backend and runs steps against it"};
  app.footer(kStepHelp);
  bool simulate = false;
  bool noDevice = false;
  bool echo = false;
  std::string script;
  std::string traceFile;
  std::vector<std::string> stepTexts;
  sim::DfuDeviceOptions device;
  std::vector<std::string> faults;
  std::string upload;
  uint32_t busyMs = 0;
  uint32_t manifestMs = 0;
  bool busy = false;
  bool manifest = false;
  app.add_flag("--sim", simulate, "Host the driver over the in-process emulator (a DFU device model)");
  std::string usbip;
  bool localUsb = false;
  std::string usbId = "1209:0001";
  std::string busId;
  uint32_t deviceWaitMs = 10000;
  app.add_option("--usbip", usbip, "Host the driver over the devices of a USB/IP server HOST[:PORT] (port 3240)");
  app.add_flag("--usb", localUsb, "Host the driver over this machine's USB (libusb)");
  app.add_option("--usb-id", usbId, "With --usb or --usbip: the device's VID:PID in hex (default 1209:0001)");
  app.add_option("--busid", busId, "With --usbip: import only this bus id");
  app.add_option("--device-wait", deviceWaitMs, "With --usb or --usbip: ms to wait for the device (default 10000)");
  app.add_flag("--sim-no-device", noDevice, "Start with no simulated device plugged in");
  app.add_flag("--sim-app-mode", device.applicationMode, "The device starts in appIDLE and needs a DETACH");
  app.add_option("--sim-vid", device.vendorId, "Vendor ID (default 0x1209)");
  app.add_option("--sim-pid", device.productId, "Product ID (default 0x0001)");
  app.add_option("--sim-attributes", device.attributes, "bmAttributes of the functional descriptor (default 7)");
  app.add_option("--sim-transfer-size", device.transferSize, "wTransferSize (default 4096)");
  app.add_option("--sim-device-status", device.deviceStatus, "The device's GET_STATUS word");
  auto* busyOption = app.add_option("--sim-busy", busyMs, "A dfuDNBUSY phase of MS milliseconds after each block");
  auto* manifestOption = app.add_option("--sim-manifest", manifestMs, "A dfuMANIFEST phase of MS milliseconds");
  app.add_option("--sim-upload", upload, "Hex bytes that UPLOAD reads");
  app.add_option("--sim-fault", faults,
                 "ACTION:REQUEST[:SKIP[:COUNT[:VALUE]]], ACTION stall|noanswer|delay|short|dfuerror, REQUEST "
                 "detach|dnload|upload|getstatus|clrstatus|getstate|abort|std-getstatus|std-getdescriptor|"
                 "std-setconfiguration|std-setinterface; VALUE: delay ms, short length or DFU status");
  app.add_option("--script", script, "Read steps from a file, one per line ('#' starts a comment)");
  app.add_option("--trace", traceFile, "Collect the driver's trace records into FILE (else ORVASK_TRACE_FILE)");
  app.add_flag("--dbgprint", echo, "Write the kernel debugger output to standard error");
  // Each positional argument is one whole step, so a step of several words must be quoted in the
  // shell or joined with commas, as in open,0.
  app.add_option("steps", stepTexts, "Steps to run, after those of --script");
  app.set_version_flag("--version", std::string("orvask-ctl ") + tarnoset::kVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every other parse error is bad usage.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Asks whether the option was given, not whether its value is nonzero: --sim-busy 0 still turns
  // the busy phase on, with a poll timeout of 0.
  busy = busyOption->count() > 0;
  manifest = manifestOption->count() > 0;

  // Counts the backends asked for; both none and more than one are refused.
  if (int{simulate} + int{!usbip.empty()} + int{localUsb} != 1) {
    std::cerr << "orvask-ctl: choose one backend: --sim, --usbip HOST[:PORT] or --usb\n";
    return 2;
  }
  uint16_t wantedVid = 0, wantedPid = 0;
  if (!ParseUsbId(usbId, wantedVid, wantedPid)) {
    std::cerr << "orvask-ctl: bad --usb-id " << usbId << " (VID:PID in hex)\n";
    return 2;
  }
  std::string usbipHost;
  uint16_t usbipPort = usb::usbip::kDefaultPort;
  if (!usbip.empty() && !ParseHostPort(usbip, usbipHost, usbipPort)) {
    std::cerr << "orvask-ctl: bad --usbip " << usbip << " (HOST or HOST:PORT)\n";
    return 2;
  }
  device.busyPhase = busy;
  device.manifestPhase = manifest;
  // The model has one poll timeout for both phases, so with both options given the --sim-busy
  // value is used.
  device.pollTimeoutMs = busy ? busyMs : manifestMs;
  for (const std::string& text : faults) {
    sim::DfuFault fault;
    if (!ParseFault(text, &fault)) {
      std::cerr << "orvask-ctl: bad --sim-fault " << text << "\n";
      return 2;
    }
    device.faults.push_back(fault);
  }
  bool hexOk = true;
  const std::vector<uint8_t> uploadData = ParseHex(upload, &hexOk);
  if (!hexOk) {
    std::cerr << "orvask-ctl: bad --sim-upload hex\n";
    return 2;
  }

  std::vector<std::string> lines;
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "orvask-ctl: cannot read " << script << "\n";
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      // A '#' cuts the line wherever it stands, not just at the start, so a script step cannot
      // contain that character.
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      // Skips lines made only of separators. The '\r' covers blank lines in a script with CRLF
      // line ends.
      if (line.find_first_not_of(" \t\r,") != std::string::npos) lines.push_back(line);
    }
  }
  lines.insert(lines.end(), stepTexts.begin(), stepTexts.end());
  std::vector<orvask::ctl::Step> steps;
  // The whole sequence is parsed up front, so a mistake in the last step stops the run before the
  // first one has touched a device.
  for (const std::string& text : lines) {
    std::string error;
    auto step = orvask::ctl::ParseStep(text, &error);
    if (!step) {
      std::cerr << "orvask-ctl: " << error << "\n";
      return 2;
    }
    steps.push_back(*step);
  }

  orvask::HostOptions options;
  options.traceFile = traceFile;
  options.echoDebugger = echo;
  orvask::DriverHost host(options);
  // A trace file that cannot be opened is only reported; the steps run all the same.
  if (!kernel::NT_SUCCESS(host.traceStatus())) std::cerr << "orvask-ctl: cannot open the trace file\n";
  if (!simulate) {
    std::unique_ptr<usb::UsbBackend> chosen;
    std::string startError;
    // ParseHostPort never accepts an empty host, so a nonempty one here means --usbip was chosen,
    // and otherwise it was --usb.
    if (!usbipHost.empty()) {
      usb::UsbIpOptions ip;
      ip.host = usbipHost;
      ip.port = usbipPort;
      // Only the handset's devices: a server may export others that are not ours to take.
      ip.accept = [busId, wantedVid, wantedPid](const usb::usbip::ExportedDevice& d) {
        // A given bus id decides alone: neither the interface class nor the VID:PID is looked at
        // then.
        if (!busId.empty()) return d.busId == busId;
        // Class 0xFE with subclass 0x01 is the USB code for device firmware upgrade. Only the
        // first interface is examined; a device that does not show it there can still be taken by
        // its VID:PID.
        const bool dfu = !d.interfaces.empty() && d.interfaces[0].interfaceClass == 0xFE &&
                         d.interfaces[0].interfaceSubClass == 0x01;
        return dfu || (d.vendorId == wantedVid && d.productId == wantedPid);
      };
      auto ipBackend = std::make_unique<usb::UsbIpBackend>(ip);
      // Ownership moves to the host below. The plain pointer stays valid because the host keeps
      // the backend until it shuts down, and it is needed to add the backend's last error to the
      // message.
      usb::UsbIpBackend* raw = ipBackend.get();
      chosen = std::move(ipBackend);
      host.StartBus(std::move(chosen));
      // Finding no device does not end the run. The message goes to standard error and the steps
      // still execute, so `list` can report that nothing is present.
      if (!WaitForInterface(host, deviceWaitMs)) {
        std::cerr << "orvask-ctl: no DFU device on " << usbipHost << ":" << usbipPort << " within " << deviceWaitMs
                  << " ms" << (raw->LastError().empty() ? "" : ": " + raw->LastError()) << "\n";
      }
    } else {
      usb::LibUsbOptions local;
      local.accept = [wantedVid, wantedPid](uint16_t vid, uint16_t pid) {
        return vid == wantedVid && pid == wantedPid;
      };
      auto usbBackend = std::make_unique<usb::LibUsbBackend>(local);
      usb::LibUsbBackend* raw = usbBackend.get();
      // Checked before the backend is handed over, so the bus is never started on a libusb backend
      // that failed to set itself up.
      if (!raw->Ok()) {
        std::cerr << "orvask-ctl: " << raw->Error() << "\n";
        return 1;
      }
      host.StartBus(std::move(usbBackend));
      if (!WaitForInterface(host, deviceWaitMs)) {
        std::cerr << "orvask-ctl: no device " << usbId << " on this machine's USB within " << deviceWaitMs << " ms"
                  << (raw->Error().empty() ? "" : ": " + raw->Error()) << "\n";
      }
    }
    // Background steps print from their own threads. The lock keeps each JSON object on a line of
    // its own, and std::endl flushes it so that a program reading the output sees it at once.
    std::mutex printMutex;
    auto print = [&printMutex](const std::string& line) {
      std::lock_guard lock(printMutex);
      std::cout << line << std::endl;
    };
    {
      // No simulator and no device maker are passed, as the devices here are real. The block ends
      // the session, and with it the file handles it owns, while the host is still alive.
      orvask::ctl::Session session(host, nullptr, {});
      for (const auto& step : steps) session.Run(step, print);
      session.Join();
    }
    return 0;
  }
  auto& backend = host.StartBus<usb::InProcessBackend>();
  // Guards models: a `bg plug` step can add a device on one thread while an `unanswered` step adds
  // up the counts on another.
  std::mutex modelsMutex;
  std::vector<std::shared_ptr<sim::DfuDevice>> models;
  // Builds a device for the first plug and for each later `plug` step. The options and upload data
  // are captured by value, so every device starts out the same. The list and its mutex are
  // captured by reference and must therefore outlive the session, which the inner block below
  // ensures.
  auto makeDevice = [device, uploadData, &models, &modelsMutex]() {
    auto model = std::make_shared<sim::DfuDevice>(device);
    model->Memory()->uploadData = uploadData;
    std::lock_guard lock(modelsMutex);
    models.push_back(model);
    return std::static_pointer_cast<sim::UsbDeviceModel>(model);
  };
  // Sums over every device ever made. Nothing is removed from models, so a device that has been
  // unplugged still counts.
  auto unanswered = [&models, &modelsMutex]() {
    std::lock_guard lock(modelsMutex);
    uint64_t total = 0;
    for (const auto& model : models) total += model->UnansweredRequests();
    return total;
  };
  std::mutex printMutex;
  auto print = [&printMutex](const std::string& line) {
    std::lock_guard lock(printMutex);
    std::cout << line << std::endl;
  };
  {
    orvask::ctl::Session session(host, &backend, makeDevice);
    session.SetUnansweredCounter(unanswered);
    if (!noDevice) {
      // Recording the port lets `unplug` find this device as it does those from `plug` steps. The
      // wait that follows lets the device come up before the first step, so an `open` at the start
      // has an interface to open.
      session.AddPort(backend.Plug(makeDevice()));
      host.kernel().pnp().WaitIdle();
    }
    for (const auto& step : steps) session.Run(step, print);
    // Background steps use print, the mutexes and the models, which are locals of this function,
    // so they have to end before it returns.
    session.Join();
  }
  return 0;
}
