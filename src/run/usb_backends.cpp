#include "run/usb_backends.h"

#include <cctype>
#include <functional>
#include <mutex>

#include "common/format.h"
#include "usb/libusb_backend.h"
#include "usb/usbip_backend.h"

namespace tarnoset {
namespace {

constexpr const char* kUsbIpPrefix = "usbip:";
constexpr uint16_t kStageVendor = 0x1209;
constexpr uint16_t kStageProduct = 0x0002;
constexpr uint16_t kRomVendor = 0x1209;
constexpr uint16_t kRomProduct = 0x0001;
constexpr uint32_t kListLimitMs = 5000;

// Only the handset's own devices are opened on this machine's USB: opening
// one takes it from its kernel driver.
std::function<bool(uint16_t, uint16_t)> HandsetIds(const std::string& device) {
  uint16_t vendor = kRomVendor, product = kRomProduct;
  if (IsVidPid(device)) {
    vendor = static_cast<uint16_t>(std::stoul(device.substr(0, 4), nullptr, 16));
    product = static_cast<uint16_t>(std::stoul(device.substr(5, 4), nullptr, 16));
  }
  return [vendor, product](uint16_t v, uint16_t p) {
    return (v == vendor && p == product) || (v == kStageVendor && p == kStageProduct);
  };
}

bool IsDfu(uint8_t interfaceClass, uint8_t subClass) { return interfaceClass == 0xFE && subClass == 0x01; }

std::string KindOf(bool dfu, uint16_t vendorId, uint16_t productId) {
  if (dfu) return "dfu";
  if (vendorId == kStageVendor && productId == kStageProduct) return "second-stage";
  return "other";
}

bool ParseBackend(const std::string& backend, std::string* host, uint16_t* port) {
  if (backend.rfind(kUsbIpPrefix, 0) != 0) return false;
  return ParseUsbIpAddress(backend.substr(std::string(kUsbIpPrefix).size()), host, port);
}

// Collects what a backend reports.
class Collector final : public usb::BackendListener {
 public:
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

bool ParseUsbIpAddress(const std::string& text, std::string* host, uint16_t* port) {
  *port = kUsbIpDefaultPort;
  const size_t colon = text.rfind(':');
  *host = text;
  if (colon != std::string::npos) {
    // One colon only: HOST:PORT (a bare IPv6 address is not taken).
    if (text.find(':') != colon) return false;
    const std::string number = text.substr(colon + 1);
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

std::string UsbIpBackendName(const std::string& host, uint16_t port) {
  return std::string(kUsbIpPrefix) + host + ":" + std::to_string(port);
}

bool IsVidPid(const std::string& device) {
  if (device.size() != 9 || device[4] != ':') return false;
  for (size_t i = 0; i < device.size(); ++i) {
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(device[i]))) return false;
  }
  return true;
}

std::shared_ptr<orvask::DriverHost> MakeUsbHost(const std::string& backend, const std::string& device,
                                                std::string* error) {
  std::string host;
  uint16_t port = 0;
  const std::string busId = IsVidPid(device) ? std::string() : device;
  if (ParseBackend(backend, &host, &port)) {
    usb::UsbIpOptions options;
    options.host = host;
    options.port = port;
    if (!busId.empty()) {
      // The second stage comes back under a bus id of its own.
      options.accept = [busId](const usb::usbip::ExportedDevice& d) {
        return d.busId == busId || (d.vendorId == kStageVendor && d.productId == kStageProduct);
      };
    }
    auto driverHost = std::make_shared<orvask::DriverHost>();
    driverHost->StartBus(std::make_unique<usb::UsbIpBackend>(options));
    return driverHost;
  }
  if (backend == kLibUsbBackend) {
    if (!busId.empty()) {
      if (error) *error = "on this machine's USB a handset is chosen by VID:PID, not by bus id (" + busId + ")";
      return nullptr;
    }
    usb::LibUsbOptions options;
    options.accept = HandsetIds(device);
    auto libusb = std::make_unique<usb::LibUsbBackend>(options);
    if (!libusb->Ok()) {
      if (error) *error = "libusb could not start: " + libusb->Error();
      return nullptr;
    }
    auto driverHost = std::make_shared<orvask::DriverHost>();
    driverHost->StartBus(std::move(libusb));
    return driverHost;
  }
  if (error) *error = "no USB backend named '" + backend + "' (usbip:HOST:PORT or libusb)";
  return nullptr;
}

bool ListUsbDevices(const std::string& backend, std::vector<UsbDeviceEntry>* devices, std::string* error) {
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
    usb::LibUsbOptions options;
    options.accept = HandsetIds("");
    usb::LibUsbBackend libusb(options);
    if (!libusb.Ok()) {
      if (error) *error = "libusb could not start: " + libusb.Error();
      return false;
    }
    Collector collector;
    libusb.SetListener(&collector);
    libusb.WaitForScan(kListLimitMs);
    libusb.SetListener(nullptr);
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
