#include "run/usb_backends.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>

#include "common/format.h"
#include "run/local_usb.h"
#include "usb/backends/usbip/usbip_backend.h"

namespace tarnoset {
namespace {

constexpr const char* kUsbIpPrefix = "usbip:";
constexpr uint16_t kStageVendor = 0x1209;
constexpr uint16_t kStageProduct = 0x0002;
constexpr uint16_t kRomVendor = 0x1209;
constexpr uint16_t kRomProduct = 0x0001;
constexpr uint32_t kListLimitMs = 5000;
// A server that keeps refusing an import this long will not change its mind
// by waiting (a device that went meanwhile is no longer listed, and its
// refusal ends).
constexpr uint32_t kImportFailingMs = 1000;

// Only the handset's own devices are opened on this machine's USB: opening
// one takes it from its kernel driver.
std::function<bool(uint16_t, uint16_t)> HandsetIds(const std::string& device) {
  // "0a1b:00ff" gives vendor 0x0a1b and product 0x00ff. IsVidPid has already checked for hex
  // digits, so stoul cannot throw; a bus id or an empty text keeps the boot ROM's pair.
  uint16_t vendor = kRomVendor, product = kRomProduct;
  if (IsVidPid(device)) {
    vendor = static_cast<uint16_t>(std::stoul(device.substr(0, 4), nullptr, 16));
    product = static_cast<uint16_t>(std::stoul(device.substr(5, 4), nullptr, 16));
  }
  // The second stage must pass too: the handset comes back under that pair during the run, and a
  // filter on the first pair alone would lose it.
  return [vendor, product](uint16_t v, uint16_t p) {
    return (v == vendor && p == product) || (v == kStageVendor && p == kStageProduct);
  };
}

// 0xFE is the USB class for application-specific interfaces and 0x01 its DFU subclass. The
// protocol byte is not looked at, so run-time and DFU-mode interfaces both count.
bool IsDfu(uint8_t interfaceClass, uint8_t subClass) { return interfaceClass == 0xFE && subClass == 0x01; }

// The interface is tested before the IDs, so a second-stage device that offers DFU is listed as
// "dfu".
std::string KindOf(bool dfu, uint16_t vendorId, uint16_t productId) {
  if (dfu) return "dfu";
  if (vendorId == kStageVendor && productId == kStageProduct) return "second-stage";
  return "other";
}

// False both for another kind of backend and for a malformed address. "usbip:pi:99999" thus ends
// in the callers' "no USB backend named" message.
bool ParseBackend(const std::string& backend, std::string* host, uint16_t* port) {
  if (backend.rfind(kUsbIpPrefix, 0) != 0) return false;
  return ParseUsbIpAddress(backend.substr(std::string(kUsbIpPrefix).size()), host, port);
}

// Collects what a backend reports.
class Collector final : public usb::BackendListener {
 public:
  // Keeps a copy of the description, not the device, so collecting does not prolong the device's
  // life. The lock allows arrivals on another thread while Infos makes its copy.
  void OnArrival(std::shared_ptr<usb::BackendDevice> device) override {
    std::lock_guard lock(mutex_);
    infos_.push_back(device->Info());
  }
  void OnRemoval(uint32_t) override {}
  std::vector<usb::DeviceInfo> Infos() {
    std::lock_guard lock(mutex_);
    return infos_;
  }

 private:
  std::mutex mutex_;
  std::vector<usb::DeviceInfo> infos_;
};

}  // namespace

// "pi" gives the default port and "pi:3241" gives 3241; "pi:", "pi:0" and ":3241" are refused. The
// outputs are written before the checks end, so they mean something only when the result is true.
bool ParseUsbIpAddress(const std::string& text, std::string* host, uint16_t* port) {
  *port = kUsbIpDefaultPort;
  const size_t colon = text.rfind(':');
  *host = text;
  if (colon != std::string::npos) {
    // One colon only: HOST:PORT (a bare IPv6 address is not taken).
    if (text.find(':') != colon) return false;
    const std::string number = text.substr(colon + 1);
    // Digits only and at most five of them: stoul can then neither throw nor accept a sign or a
    // space. "99999" still passes here and is stopped by the 65535 limit.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const unsigned long value = std::stoul(number);
    if (value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    *host = text.substr(0, colon);
  }
  return !host->empty();
}

// Builds a name that ParseBackend takes apart again; the port is written out even when it is the
// default.
std::string UsbIpBackendName(const std::string& host, uint16_t port) {
  return std::string(kUsbIpPrefix) + host + ":" + std::to_string(port);
}

// Separates a VID:PID from a bus id throughout these functions: "1209:0001" is one, "1-4" is not.
// The length is tested first, so device[4] exists when it is read.
bool IsVidPid(const std::string& device) {
  if (device.size() != 9 || device[4] != ':') return false;
  for (size_t i = 0; i < device.size(); ++i) {
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(device[i]))) return false;
  }
  return true;
}

namespace {

bool IsStage(uint16_t vendorId, uint16_t productId) { return vendorId == kStageVendor && productId == kStageProduct; }

}  // namespace

// Without a bus id no filter is set, and the backend's default applies. With one, the pairing
// decides whether a second stage under another bus id is accepted as well.
usb::UsbIpOptions UsbIpFilter(const std::string& host, uint16_t port, const std::string& busId, StagePairing pairing) {
  usb::UsbIpOptions options;
  options.host = host;
  options.port = port;
  if (busId.empty()) return options;
  if (pairing == StagePairing::kSamePort) {
    // The handset comes back on its own port: on a stock usbipd the same bus id.
    options.accept = [busId](const usb::usbip::ExportedDevice& d) { return d.busId == busId; };
  } else {
    // Alone on the server: the second stage may come back under a bus id
    // of its own (as handset-sim gives it).
    options.accept = [busId](const usb::usbip::ExportedDevice& d) {
      return d.busId == busId || IsStage(d.vendorId, d.productId);
    };
  }
  return options;
}

LocalUsbOptions LocalUsbFilter(const std::string& device, StagePairing pairing) {
  LocalUsbOptions options;
  options.accept = HandsetIds(device);
  const std::string path = IsVidPid(device) ? std::string() : device;
  if (path.empty()) return options;
  if (pairing == StagePairing::kSamePort) {
    options.acceptAt = [path](uint16_t, uint16_t, const std::string& at) { return at == path; };
  } else {
    options.acceptAt = [path](uint16_t v, uint16_t p, const std::string& at) { return at == path || IsStage(v, p); };
  }
  return options;
}

namespace {

// True means the choice must be refused. With kSamePort, "" and "1209:0001" are refused because
// two handsets of a kind share their IDs, while "1-4" passes; with the other pairing nothing is
// refused.
bool NeedsBusId(const std::string& device, StagePairing pairing, std::string* error) {
  if (pairing != StagePairing::kSamePort || (!device.empty() && !IsVidPid(device))) return false;
  if (error) {
    *error = "several handsets on one backend are told apart by their bus id (the port path), not by " +
             (device.empty() ? std::string("nothing") : device);
  }
  return true;
}

}  // namespace

std::shared_ptr<orvask::DriverHost> MakeUsbHost(const std::string& backend, const std::string& device,
                                                std::string* error, StagePairing pairing,
                                                std::function<bool(std::string*)>* deviceProblem) {
  std::string host;
  uint16_t port = 0;
  if (NeedsBusId(device, pairing, error)) return nullptr;
  const std::string busId = IsVidPid(device) ? std::string() : device;
  if (ParseBackend(backend, &host, &port)) {
    auto usbip = std::make_unique<usb::UsbIpBackend>(UsbIpFilter(host, port, busId, pairing));
    // As below: the host owns the backend, the run the host.
    usb::UsbIpBackend* backendInHost = usbip.get();
    if (deviceProblem) {
      *deviceProblem = [backendInHost, host, port](std::string* message) {
        std::string why;
        if (!backendInHost->ImportFailing(kImportFailingMs, &why)) return false;
        const UsbProblem p = DescribeUsbIpImportFailure(host, port, why);
        *message = p.error + "; " + p.detail;
        return true;
      };
    }
    auto driverHost = std::make_shared<orvask::DriverHost>();
    driverHost->StartBus(std::move(usbip));
    return driverHost;
  }
  if (backend == kLibUsbBackend) {
    std::unique_ptr<LocalUsbBackend> local = MakeLocalUsbBackend(LocalUsbFilter(device, pairing), error);
    if (!local) return nullptr;
    // The host owns the backend and the run owns the host, so the check
    // never outlives what it asks.
    LocalUsbBackend* backendInHost = local.get();
    if (deviceProblem) {
      *deviceProblem = [backendInHost](std::string* message) {
        UsbProblem p;
        if (!backendInHost->FirstOpenFailure(&p)) return false;
        *message = p.error + "; " + p.detail;
        return true;
      };
    }
    auto driverHost = std::make_shared<orvask::DriverHost>();
    driverHost->StartBus(std::unique_ptr<usb::UsbBackend>(std::move(local)));
    return driverHost;
  }
  if (error) *error = "no USB backend named '" + backend + "' (usbip:HOST:PORT or libusb)";
  return nullptr;
}

UsbProblem DescribeUsbIpFailure(const std::string& host, uint16_t port, const std::string& why) {
  UsbProblem p;
  p.error = Format("cannot reach the USB/IP server %s:%u: %s", host.c_str(), port, why.c_str());
  p.detail = Format(
      "check that the server runs and listens on %s:%u (handset-sim usbip prints its address; on a machine with "
      "usbipd: usbipd -D and usbip bind -b BUSID), that HOST and PORT are right, and that no firewall blocks TCP "
      "port %u",
      host.c_str(), port, port);
  return p;
}

bool UsbSubsystemPresent(const std::string& root) {
  std::error_code ec;
  return std::filesystem::exists(root + "/sys/bus/usb", ec) || std::filesystem::exists(root + "/dev/bus/usb", ec);
}

UsbProblem NoUsbSubsystem() {
  return {
      "this machine has no USB subsystem (neither /sys/bus/usb nor /dev/bus/usb exists): --usb cannot reach a "
      "handset here",
      "run tarnoset-cli on the machine the handset is plugged into, or export it there over USB/IP (usbipd -D, "
      "usbip bind -b BUSID) and give --usbip HOST"};
}

UsbProblem DescribeUsbIpImportFailure(const std::string& host, uint16_t port, const std::string& why) {
  UsbProblem p;
  p.error = Format("the USB/IP server %s:%u lists the handset but does not let it be imported: %s", host.c_str(), port,
                   why.c_str());
  p.detail = Format(
      "another client may hold it (usbip port and usbip detach on that machine), or the server cannot export it; "
      "tarnoset-cli --usbip %s:%u devices lists what it offers",
      host.c_str(), port);
  return p;
}

bool CheckUsbTarget(const std::string& backend, const std::string& device, UsbProblem* problem, StagePairing pairing) {
  std::string host;
  uint16_t port = 0;
  std::string error;
  if (NeedsBusId(device, pairing, &error)) {
    *problem = {error, "give each handset's bus id with --device; tarnoset-cli devices lists them"};
    return false;
  }
  const std::string busId = IsVidPid(device) ? std::string() : device;
  if (ParseBackend(backend, &host, &port)) {
    std::vector<usb::usbip::ExportedDevice> exported;
    std::string why;
    if (!usb::UsbIpBackend::List(host, port, kListLimitMs, exported, why)) {
      *problem = DescribeUsbIpFailure(host, port, why);
      return false;
    }
    std::string listed;
    bool found = busId.empty();
    for (const auto& d : exported) {
      listed += Format("%s%s (%04x:%04x)", listed.empty() ? "" : ", ", d.busId.c_str(), d.vendorId, d.productId);
      found = found || d.busId == busId;
    }
    // A device is exported before a client can import it: one that is not in
    // the list will not come by waiting.
    if (!found || exported.empty()) {
      const std::string where = Format("the USB/IP server %s:%u", host.c_str(), port);
      problem->error = busId.empty() ? where + " exports no device" : "no device with bus id " + busId + " on " + where;
      problem->detail = (listed.empty() ? "it exports nothing" : "it exports " + listed) +
                        Format(
                            "; tarnoset-cli --usbip %s:%u devices lists them, and on a usbipd machine usbip "
                            "bind -b BUSID exports one",
                            host.c_str(), port);
      return false;
    }
    return true;
  }
  if (backend == kLibUsbBackend) {
    if (!LocalUsbPresent(problem)) return false;
    std::string why;
    std::unique_ptr<LocalUsbBackend> local = MakeLocalUsbBackend(LocalUsbFilter(device, pairing), &why);
    if (!local) {
      *problem = {why, "this machine's USB cannot be used here; a USB/IP server (--usbip) still can"};
      return false;
    }
    local->WaitForScan(kListLimitMs);
    return !local->FirstOpenFailure(problem);
  }
  *problem = {"no USB backend named '" + backend + "'", "use --usbip HOST[:PORT] or --usb"};
  return false;
}

bool ListUsbDevices(const std::string& backend, std::vector<UsbDeviceEntry>* devices, std::string* error,
                    UsbProblem* unopened) {
  devices->clear();
  std::string host;
  uint16_t port = 0;
  if (ParseBackend(backend, &host, &port)) {
    std::vector<usb::usbip::ExportedDevice> exported;
    std::string why;
    if (!usb::UsbIpBackend::List(host, port, kListLimitMs, exported, why)) {
      if (error) *error = Format("the USB/IP server %s:%u could not be listed: %s", host.c_str(), port, why.c_str());
      return false;
    }
    for (const auto& d : exported) {
      bool dfu = false;
      for (const auto& i : d.interfaces) dfu = dfu || IsDfu(i.interfaceClass, i.interfaceSubClass);
      devices->push_back({d.busId, d.vendorId, d.productId, KindOf(dfu, d.vendorId, d.productId)});
    }
    return true;
  }
  if (backend == kLibUsbBackend) {
    UsbProblem absent;
    if (!LocalUsbPresent(&absent)) {
      if (error) *error = absent.error;
      return false;
    }
    LocalUsbOptions options;
    options.accept = HandsetIds("");
    std::unique_ptr<LocalUsbBackend> local = MakeLocalUsbBackend(options, error);
    if (!local) return false;
    Collector collector;
    local->SetListener(&collector);
    local->WaitForScan(kListLimitMs);
    local->SetListener(nullptr);
    if (unopened != nullptr) local->FirstOpenFailure(unopened);
    for (const usb::DeviceInfo& info : collector.Infos()) {
      devices->push_back({info.busId, info.vendorId, info.productId,
                          KindOf(IsDfu(info.interfaceClass, info.interfaceSubClass), info.vendorId, info.productId)});
    }
    return true;
  }
  if (error) *error = "no USB backend named '" + backend + "' (usbip:HOST:PORT or libusb)";
  return false;
}

}  // namespace tarnoset
