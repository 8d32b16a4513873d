#include "usb/backends/usbip/usbip_backend.h"

#include <chrono>
#include <condition_variable>

#include "common/format.h"
#include "platform/socket.h"
#include "usb/backends/usbip/usbip_device.h"

namespace tarnoset::usb {

UsbIpBackend::UsbIpBackend(UsbIpOptions options) : options_(std::move(options)) {
  watcher_ = std::thread([this] { Watch(); });
}

UsbIpBackend::~UsbIpBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // A server that does not answer a list or an import would hold the
  // watcher for its whole limit.
  stop_.Request();
  cv_.notify_all();
  watcher_.join();
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Device>> retired;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
    retired.swap(retired_);
  }
  for (auto& [id, device] : devices) device->Close(false);
}

void UsbIpBackend::SetListener(BackendListener* listener) {
  std::lock_guard listenerLock(listenerMutex_);
  listener_ = listener;
  if (listener_ == nullptr) return;
  std::vector<std::shared_ptr<Device>> present;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) present.push_back(device);
  }
  for (auto& device : present) listener_->OnArrival(device);
}

std::string UsbIpBackend::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool UsbIpBackend::ImportFailing(uint32_t forMs, std::string* why) const {
  std::lock_guard lock(mutex_);
  if (importError_.empty()) return false;
  if (Clock::now() - importFailingSince_ < std::chrono::milliseconds(forMs)) return false;
  if (why != nullptr) *why = importError_;
  return true;
}

bool UsbIpBackend::List(const std::string& host, uint16_t port, uint32_t limitMs, std::vector<ExportedDevice>& devices,
                        std::string& error) {
  return List(host, port, limitMs, platform::kNoWaitable, devices, error);
}

bool UsbIpBackend::List(const std::string& host, uint16_t port, uint32_t limitMs, platform::Waitable stop,
                        std::vector<ExportedDevice>& devices, std::string& error) {
  TcpSocket socket = TcpSocket::Connect(host, port, limitMs, stop, error);
  if (!socket.Valid()) return false;
  const std::vector<uint8_t> request = DevlistRequest();
  if (!socket.SendAll(request.data(), request.size())) {
    error = Format("%s:%u closed the connection before the list request", host.c_str(), port);
    return false;
  }
  SocketSource in(socket, limitMs, stop);
  if (!ReadDevlistReply(in, devices, error)) {
    error = Format("%s:%u: %s", host.c_str(), port, error.c_str());
    return false;
  }
  return true;
}

void UsbIpBackend::Watch() {
  uint32_t waitMs = options_.relistMs;
  for (;;) {
    const bool quiet = Round();
    std::unique_lock lock(mutex_);
    waitMs = quiet && !deviceWent_ ? std::min(std::max(waitMs * 2, options_.relistMs), options_.quietRelistMs)
                                   : options_.relistMs;
    deviceWent_ = false;
    const auto roundEnd = Clock::now();
    auto next = roundEnd + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (cv_.wait_until(lock, next, [this] { return stopping_ || deviceWent_; })) {
        if (stopping_) return;
        // The handset may be coming back under another bus id: look as
        // soon as a busy list would have.
        deviceWent_ = false;
        waitMs = options_.relistMs;
        next = std::min(next, roundEnd + std::chrono::milliseconds(waitMs));
        continue;
      }
      break;
    }
  }
}

bool UsbIpBackend::Round() {
  std::vector<std::shared_ptr<Device>> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  retired.clear();
  std::vector<ExportedDevice> listed;
  std::string error;
  if (!List(options_.host, options_.port, options_.ioLimitMs, stop_.Ready(), listed, error)) {
    std::lock_guard lock(mutex_);
    lastError_ = error;
    return false;
  }
  std::string failure;
  bool arrived = false;
  for (ExportedDevice& d : listed) {
    if (options_.accept && !options_.accept(d)) continue;
    uint32_t port;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      auto it = devices_.find(d.busId);
      if (it != devices_.end() && !it->second->Gone()) continue;
      auto known = ports_.find(d.busId);
      port = known != ports_.end() ? known->second : (ports_[d.busId] = nextPort_++);
    }
    TcpSocket socket = TcpSocket::Connect(options_.host, options_.port, options_.ioLimitMs, stop_.Ready(), error);
    ExportedDevice imported;
    if (socket.Valid()) {
      const std::vector<uint8_t> request = ImportRequest(d.busId);
      SocketSource in(socket, options_.ioLimitMs, stop_.Ready());
      if (!socket.SendAll(request.data(), request.size())) {
        error = "the server closed the connection before the import request";
        socket.Close();
      } else if (!ReadImportReply(in, imported, error)) {
        socket.Close();
      } else if (imported.busId != d.busId) {
        error = Format("asked for %s, the server gave %s", d.busId.c_str(), imported.busId.c_str());
        socket.Close();
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    if (!socket.Valid()) {
      failure = Format("import of %s: %s", d.busId.c_str(), error.c_str());
      continue;
    }
    // The list's interfaces stay (the import reply carries none).
    imported.interfaces = d.interfaces;
    auto device = std::make_shared<Device>(std::move(socket), imported, port, options_,
                                           [this](const std::string& busId, uint32_t gonePort) {
                                             {
                                               // Kept until the watcher's next round: the reader
                                               // that calls this must not drop the last hold.
                                               std::lock_guard lock(mutex_);
                                               auto it = devices_.find(busId);
                                               if (it != devices_.end() && it->second->Gone()) {
                                                 retired_.push_back(it->second);
                                                 devices_.erase(it);
                                               }
                                               deviceWent_ = true;
                                             }
                                             cv_.notify_all();
                                             Report(nullptr, gonePort);
                                           });
    {
      std::lock_guard lock(mutex_);
      devices_[d.busId] = device;
    }
    device->Start();
    Report(device, 0);
    arrived = true;
  }
  std::lock_guard lock(mutex_);
  lastError_ = failure;
  if (failure.empty()) {
    importError_.clear();
  } else {
    if (importError_.empty()) importFailingSince_ = Clock::now();
    importError_ = failure;
  }
  return failure.empty() && !arrived && !devices_.empty();
}

void UsbIpBackend::Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort) {
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ == nullptr) return;
  if (arrived) listener_->OnArrival(arrived);
  if (removedPort != 0) listener_->OnRemoval(removedPort);
}

}  // namespace tarnoset::usb
