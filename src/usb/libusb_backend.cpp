#include "usb/libusb_backend.h"

#include <libusb-1.0/libusb.h>

#include <cstring>
#include <set>
#include <vector>

#include "common/format.h"
#include "usb/urb.h"

namespace tarnoset::usb {
namespace {

TransferStatus StatusOf(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::kCompleted;
    case LIBUSB_TRANSFER_STALL: return TransferStatus::kStalled;
    case LIBUSB_TRANSFER_TIMED_OUT: return TransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return TransferStatus::kCancelled;
    case LIBUSB_TRANSFER_NO_DEVICE: return TransferStatus::kNoDevice;
    // Covers general errors and overflow.
    default: return TransferStatus::kFailed;
  }
}

// "bus-port.port.port": stable for a device on the same physical port.
std::string PortPath(libusb_device* device) {
  uint8_t numbers[8];
  const int n = libusb_get_port_numbers(device, numbers, sizeof numbers);
  std::string path = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < n; ++i) path += (i == 0 ? "-" : ".") + std::to_string(numbers[i]);
  // A device with no port numbers, such as a root hub, is told apart by its address: bus 1,
  // address 1 gives "1:1". With ports 1 and 4 on bus 3 the path is "3-1.4".
  if (n <= 0) path += ":" + std::to_string(libusb_get_device_address(device));
  return path;
}

}  // namespace

class LibUsbBackend::Device final : public BackendDevice, public std::enable_shared_from_this<Device> {
 public:
  Device(libusb_device_handle* handle, DeviceInfo info, std::vector<int> claimed)
      : handle_(handle), info_(std::move(info)), claimed_(std::move(claimed)) {}
  ~Device() override { Close(); }

  // Setting gone_ first makes Start refuse new transfers, so live_ can only shrink. Completed
  // needs mutex_ to take entries out, which is why the cancels are sent from a copy after the
  // unlock. A second call finds no handle and returns.
  void Close() {
    std::vector<std::shared_ptr<Transfer>> live;
    {
      std::lock_guard lock(mutex_);
      if (handle_ == nullptr) return;
      gone_ = true;
      for (auto& [t, transfer] : live_) live.push_back(transfer);
    }
    for (auto& t : live) t->Cancel();
    // The event thread ends each cancelled transfer; wait for them.
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return live_.empty(); });
    }
    for (int i : claimed_) libusb_release_interface(handle_, i);
    libusb_close(handle_);
    handle_ = nullptr;
  }

  DeviceInfo Info() const override { return info_; }

  std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                 TransferCallback done) override {
    auto t = std::make_shared<Transfer>(weak_from_this());
    // libusb wants the setup packet and the data in one buffer, the setup packet in the first 8
    // bytes. Data for the device is copied in behind it now; data from the device is copied out in
    // Completed.
    t->buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
    libusb_fill_control_setup(t->buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              setup.wLength);
    if (!setup.DeviceToHost() && setup.wLength != 0 && data != nullptr) {
      std::memcpy(t->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, setup.wLength);
    }
    t->in = setup.DeviceToHost() ? data : nullptr;
    t->control = true;
    t->done = std::move(done);
    libusb_fill_control_transfer(t->raw, nullptr, t->buffer.data(), &Device::Completed, t.get(), limitMs);
    return Start(t);
  }

  std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                              TransferCallback done) override {
    auto t = std::make_shared<Transfer>(weak_from_this());
    t->done = std::move(done);
    // Unlike a control transfer this uses the caller's buffer directly, so the buffer must stay
    // valid until done is called.
    libusb_fill_bulk_transfer(t->raw, nullptr, endpoint, data, static_cast<int>(length), &Device::Completed, t.get(),
                              limitMs);
    return Start(t);
  }

  uint32_t PortStatus() override {
    std::lock_guard lock(mutex_);
    return gone_ ? 0 : USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  }

  bool ResetPort() override {
    std::lock_guard lock(mutex_);
    // Any libusb error counts as a failed reset, including the one saying that the device must be
    // found and opened again.
    return !gone_ && libusb_reset_device(handle_) == 0;
  }

  // A replug as the device sees it: a USB reset of its port (one whose
  // descriptors change with it, as a DFU device entering DFU mode, comes
  // back as a new device: the reset then fails with NOT_FOUND). The next
  // scan lets go of this handle and takes the device again on the same port.
  void CyclePort() override {
    std::lock_guard lock(mutex_);
    if (!gone_) libusb_reset_device(handle_);
    cycle_ = true;
  }
  bool WantsCycle() {
    std::lock_guard lock(mutex_);
    return cycle_;
  }

 private:
  // libusb does not allow freeing a transfer in progress, so live_ holds a reference from
  // submission until Completed takes it out. Cancel only asks; the end still arrives through
  // Completed, and cancelling a finished transfer has no effect.
  struct Transfer final : PendingTransfer {
    explicit Transfer(std::weak_ptr<Device> d) : device(std::move(d)), raw(libusb_alloc_transfer(0)) {}
    ~Transfer() override { libusb_free_transfer(raw); }
    void Cancel() override {
      if (raw != nullptr) libusb_cancel_transfer(raw);
    }
    std::weak_ptr<Device> device;
    libusb_transfer* raw;
    std::vector<uint8_t> buffer;
    // The caller's buffer for a control transfer that reads, otherwise null.
    uint8_t* in = nullptr;
    bool control = false;
    TransferCallback done;
  };

  std::shared_ptr<PendingTransfer> Start(const std::shared_ptr<Transfer>& t) {
    std::unique_lock lock(mutex_);
    if (t->raw == nullptr || gone_) {
      lock.unlock();
      t->done({t->raw == nullptr ? TransferStatus::kFailed : TransferStatus::kNoDevice, 0});
      return nullptr;
    }
    t->raw->dev_handle = handle_;
    // Entered before the submit because the transfer may end before libusb_submit_transfer
    // returns. Completed then waits for mutex_ and finds the entry; without it, the callback would
    // be lost.
    live_[t->raw] = t;
    const int rc = libusb_submit_transfer(t->raw);
    if (rc != 0) {
      live_.erase(t->raw);
      lock.unlock();
      t->done({rc == LIBUSB_ERROR_NO_DEVICE ? TransferStatus::kNoDevice : TransferStatus::kFailed, 0});
      // A null return means that done has already been called with the failure.
      return nullptr;
    }
    return t;
  }

  // Runs on the event thread. Taking the entry out of live_ moves the reference to hold, which
  // keeps the transfer and its buffer alive to the end of this function.
  static void LIBUSB_CALL Completed(libusb_transfer* raw) {
    auto* t = static_cast<Transfer*>(raw->user_data);
    std::shared_ptr<Device> device = t->device.lock();
    std::shared_ptr<Transfer> hold;
    if (device) {
      std::lock_guard lock(device->mutex_);
      auto it = device->live_.find(raw);
      if (it != device->live_.end()) {
        hold = it->second;
        device->live_.erase(it);
      }
    }
    if (!hold) return;
    const TransferStatus status = StatusOf(raw->status);
    // For a control transfer libusb leaves the setup packet out of this count, so it is the number
    // of data bytes behind the first 8.
    uint32_t length = static_cast<uint32_t>(std::max(raw->actual_length, 0));
    if (hold->control && hold->in != nullptr && length != 0) {
      std::memcpy(hold->in, hold->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, length);
    }
    TransferCallback done = std::move(hold->done);
    // Called without mutex_, so the callback may submit the next transfer on this device.
    done({status, length});
    std::lock_guard lock(device->mutex_);
    // Wakes a Close that is waiting for live_ to become empty.
    device->cv_.notify_all();
  }

  libusb_device_handle* handle_;
  const DeviceInfo info_;
  const std::vector<int> claimed_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<libusb_transfer*, std::shared_ptr<Transfer>> live_;
  bool gone_ = false;
  bool cycle_ = false;
};

namespace {

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* user) {
  // Devices are opened on the scanner, not in libusb's event handling.
  auto* wake = static_cast<std::function<void()>*>(user);
  (*wake)();
  // Returning 1 would make libusb remove the callback.
  return 0;
}

}  // namespace

LibUsbBackend::LibUsbBackend(LibUsbOptions options) : options_(std::move(options)) {
  if (const int rc = libusb_init(&context_); rc != 0) {
    // A null context marks a backend that did not start: it has no threads, WaitForScan returns
    // false and the destructor has nothing to stop.
    context_ = nullptr;
    error_ = Format("libusb cannot start: %s", libusb_error_name(rc));
    return;
  }
  hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
  if (hotplug_) {
    auto* wake = new std::function<void()>([this] {
      std::lock_guard lock(mutex_);
      rescan_ = true;
      cv_.notify_all();
    });
    // libusb keeps the bare pointer, so the function must live as long as the registration.
    wake_.reset(wake);
    if (libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            &OnHotplug, wake, &hotplugHandle_) != LIBUSB_SUCCESS) {
      // Without hotplug events the scanner still finds changes every rescanMs, and the destructor
      // skips the deregistration.
      hotplug_ = false;
    }
  }
  events_ = std::thread([this] { Events(); });
  scanner_ = std::thread([this] {
    for (;;) {
      Scan();
      std::unique_lock lock(mutex_);
      ++scans_;
      cv_.notify_all();
      // A rescan asked for during a scan leaves rescan_ set, so this wait ends at once and the
      // change is not missed.
      cv_.wait_for(lock, std::chrono::milliseconds(options_.rescanMs), [this] { return stopping_ || rescan_; });
      rescan_ = false;
      if (stopping_) return;
    }
  });
}

LibUsbBackend::~LibUsbBackend() {
  if (context_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The scanner stops first so that no device is added any more. The devices close next, while the
  // event thread can still end their transfers, and only then does that thread stop. The context
  // goes last, after everything that uses it.
  scanner_.join();
  std::map<std::string, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
  }
  for (auto& [path, device] : devices) device->Close();
  devices.clear();
  if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
  {
    std::lock_guard lock(mutex_);
    eventsStop_ = true;
  }
  // Wakes the event thread out of its wait.
  libusb_interrupt_event_handler(context_);
  events_.join();
  libusb_exit(context_);
}

bool LibUsbBackend::WaitForScan(uint32_t limitMs) {
  std::unique_lock lock(mutex_);
  if (context_ == nullptr) return false;
  // The scan running now may have looked before the call: wait for two ends.
  const uint64_t target = scans_ + 2;
  rescan_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return scans_ >= target; });
}

std::string LibUsbBackend::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void LibUsbBackend::SetListener(BackendListener* listener) {
  // Taken before mutex_; code that reports must therefore let go of mutex_ first. Devices already
  // open are reported as arrivals to a new listener.
  std::lock_guard listenerLock(listenerMutex_);
  listener_ = listener;
  if (listener_ == nullptr) return;
  std::vector<std::shared_ptr<Device>> present;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, device] : devices_) present.push_back(device);
  }
  for (auto& device : present) listener_->OnArrival(device);
}

void LibUsbBackend::Events() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (eventsStop_) return;
    }
    // The limit of 200 ms makes the loop look at eventsStop_ even when no event comes.
    timeval tv{0, 200000};
    libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  }
}

std::vector<LibUsbOpenFailure> LibUsbBackend::OpenFailures() const {
  std::lock_guard lock(mutex_);
  return openFailures_;
}

void LibUsbBackend::Scan() {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  if (n < 0) {
    std::lock_guard lock(mutex_);
    error_ = Format("cannot list the USB devices: %s", libusb_error_name(static_cast<int>(n)));
    return;
  }
  std::set<std::string> seen;
  std::string failure;
  std::vector<LibUsbOpenFailure> failures;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0) continue;
    if (options_.accept && !options_.accept(d.idVendor, d.idProduct)) continue;
    const std::string path = PortPath(dev);
    if (options_.acceptAt && !options_.acceptAt(d.idVendor, d.idProduct, path)) continue;
    seen.insert(path);
    std::shared_ptr<Device> cycled;
    uint32_t port;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(path);
      if (it != devices_.end() && !it->second->WantsCycle()) continue;
      if (it != devices_.end()) {
        cycled = it->second;
        devices_.erase(it);
      }
      auto known = ports_.find(path);
      port = known != ports_.end() ? known->second : (ports_[path] = nextPort_++);
    }
    if (cycled) {
      cycled->Close();
      Report(nullptr, port);
    }
    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(dev, &handle); rc != 0) {
      failure = Format("cannot open %04x:%04x on %s: %s (see the udev rules for access)", d.idVendor, d.idProduct,
                       path.c_str(), libusb_error_name(rc));
      failures.push_back({path, d.idVendor, d.idProduct, false, rc});
      continue;
    }
    // A kernel driver that holds an interface gives it up while we use it.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    DeviceInfo info;
    info.port = port;
    info.vendorId = d.idVendor;
    info.productId = d.idProduct;
    info.bcdDevice = d.bcdDevice;
    info.busId = path;
    std::vector<int> claimed;
    bool unclaimed = false;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) == 0 && config != nullptr) {
      if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
        info.interfaceClass = first.bInterfaceClass;
        info.interfaceSubClass = first.bInterfaceSubClass;
        info.interfaceProtocol = first.bInterfaceProtocol;
      }
      for (int k = 0; k < config->bNumInterfaces; ++k) {
        if (const int rc = libusb_claim_interface(handle, k); rc == 0) {
          claimed.push_back(k);
        } else {
          failures.push_back({path, d.idVendor, d.idProduct, true, rc});
          unclaimed = true;
        }
      }
      libusb_free_config_descriptor(config);
    }
    // Another program holds an interface: the device is of no use to us.
    // It is not kept, so the next scan tries again and reports it again
    // while the other program holds on.
    if (unclaimed) {
      for (int k : claimed) libusb_release_interface(handle, k);
      libusb_close(handle);
      continue;
    }
    auto device = std::make_shared<Device>(handle, info, claimed);
    {
      std::lock_guard lock(mutex_);
      devices_[path] = device;
    }
    Report(device, 0);
  }
  libusb_free_device_list(list, 1);
  std::vector<std::pair<std::shared_ptr<Device>, uint32_t>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (seen.count(it->first) == 0) {
        left.emplace_back(it->second, it->second->Info().port);
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
    error_ = failure;
    openFailures_ = std::move(failures);
  }
  for (auto& [device, port] : left) {
    device->Close();
    Report(nullptr, port);
  }
}

// A null device or a port of 0 leaves out that half of the report. The listener lock is held
// during the call, so SetListener(nullptr) waits for a report that is running.
void LibUsbBackend::Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort) {
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ == nullptr) return;
  if (arrived) listener_->OnArrival(arrived);
  if (removedPort != 0) listener_->OnRemoval(removedPort);
}

}  // namespace tarnoset::usb
