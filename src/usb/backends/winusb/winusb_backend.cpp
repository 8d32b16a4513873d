#include "usb/backends/winusb/winusb_backend.h"

// windows.h comes first: the others build on it.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#include <usbiodef.h>
#include <versionhelpers.h>
#include <winusb.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "common/format.h"

namespace tarnoset::usb {

// Starts the backend's next scan, for what may outlive the backend (a
// device the bus still holds): once the backend ends, it does nothing.
struct WinUsbBackend::Waker {
  std::mutex mutex;
  WinUsbBackend* backend = nullptr;
  void operator()() {
    std::lock_guard lock(mutex);
    if (backend != nullptr) backend->Wake();
  }
};

namespace {

// Completion keys of the port besides a device's own (its address, for its
// transfers): a call to run on the completion thread, the end.
constexpr ULONG_PTR kCallKey = 1;
constexpr ULONG_PTR kStopKey = 2;

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// A REG_MULTI_SZ or DEVPROP_TYPE_STRING_LIST: strings one after another, each
// ending in a 0, the list in another.
std::vector<std::wstring> StringList(const std::vector<wchar_t>& buffer) {
  std::vector<std::wstring> list;
  size_t at = 0;
  while (at < buffer.size() && buffer[at] != L'\0') {
    size_t end = at;
    while (end < buffer.size() && buffer[end] != L'\0') ++end;
    list.emplace_back(buffer.data() + at, end - at);
    at = end + 1;
  }
  return list;
}

std::vector<std::wstring> DeviceStrings(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key) {
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  SetupDiGetDevicePropertyW(set, device, &key, &type, nullptr, 0, &size, 0);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  if (!SetupDiGetDevicePropertyW(set, device, &key, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                 static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr, 0)) {
    return {};
  }
  if (type == DEVPROP_TYPE_STRING) return {std::wstring(buffer.data())};
  if (type == DEVPROP_TYPE_STRING_LIST) return StringList(buffer);
  return {};
}

std::wstring InstanceId(HDEVINFO set, SP_DEVINFO_DATA* device) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (!SetupDiGetDeviceInstanceIdW(set, device, id, MAX_DEVICE_ID_LEN, nullptr)) return {};
  return id;
}

// The USB form among a device's location paths, split.
bool UsbLocation(HDEVINFO set, SP_DEVINFO_DATA* device, std::string* rootHub, std::vector<uint32_t>* ports) {
  for (const std::wstring& path : DeviceStrings(set, device, DEVPKEY_Device_LocationPaths)) {
    if (winusb::ParseLocationPath(Narrow(path), rootHub, ports)) return true;
  }
  return false;
}

// Every root hub of this machine, by its location path ("...#USBROOT(0)").
std::vector<std::string> RootHubs() {
  std::vector<std::string> hubs;
  const HDEVINFO set =
      SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return hubs;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    for (const std::wstring& path : DeviceStrings(set, &device, DEVPKEY_Device_LocationPaths)) {
      const std::string upper = [&] {
        std::string s = Narrow(path);
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
      }();
      const size_t root = upper.rfind("#USBROOT(");
      // A root hub's own path ends in its USBROOT part.
      if (root != std::string::npos && upper.find('#', root + 1) == std::string::npos) hubs.push_back(upper);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return hubs;
}

// The WinUSB device interface GUIDs the device's driver registered.
std::vector<GUID> InterfaceGuids(HDEVINFO set, SP_DEVINFO_DATA* device) {
  std::vector<GUID> guids;
  const HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return guids;
  for (const wchar_t* name : {L"DeviceInterfaceGUIDs", L"DeviceInterfaceGUID"}) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) continue;
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) != ERROR_SUCCESS) {
      continue;
    }
    for (const std::wstring& text : StringList(buffer)) {
      GUID guid;
      std::wstring braced = text;
      if (CLSIDFromString(braced.data(), &guid) == NOERROR) guids.push_back(guid);
    }
  }
  RegCloseKey(key);
  return guids;
}

// The path of the device's first interface of class `guid`.
std::wstring InterfacePath(const GUID& guid, const std::wstring& instanceId) {
  const HDEVINFO set = SetupDiGetClassDevsW(&guid, instanceId.c_str(), nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::wstring path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data)) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      std::vector<uint8_t> buffer(size);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) path = detail->DevicePath;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

bool IsWinUsb(HDEVINFO set, SP_DEVINFO_DATA* device) {
  for (const std::wstring& service : DeviceStrings(set, device, DEVPKEY_Device_Service)) {
    if (_wcsicmp(service.c_str(), L"WinUSB") == 0) return true;
  }
  return false;
}

// CM_Register_Notification and its undoing: Windows 8 and later. Looked up
// when the program runs, so that it starts on Windows 7 too (and under
// Wine, which reports Windows 7 and has the name only as a stub that stops
// the program); there the re-scan alone finds arrivals and removals.
using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

template <typename Function>
Function Cfgmgr32(const char* name) {
  if (!IsWindows8OrGreater()) return nullptr;
  // Loaded once for the process, from the system folder only.
  static const HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

DWORD CALLBACK OnNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
  // Devices are opened on the scanner, not on the system's thread.
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
    (*static_cast<WinUsbBackend::Waker*>(context))();
  }
  return ERROR_SUCCESS;
}

}  // namespace

class WinUsbBackend::Device final : public BackendDevice, public std::enable_shared_from_this<Device> {
 public:
  Device(HANDLE file, WINUSB_INTERFACE_HANDLE usb, HANDLE port, std::shared_ptr<Waker> waker, DeviceInfo info,
         uint8_t interfaceNumber, uint8_t configuration, std::vector<uint8_t> pipes)
      : file_(file),
        usb_(usb),
        port_(port),
        waker_(std::move(waker)),
        info_(std::move(info)),
        interfaceNumber_(interfaceNumber),
        configuration_(configuration),
        pipes_(std::move(pipes)) {}
  ~Device() override { Close(); }

  // Its transfers end through the backend's completion port, keyed by the
  // device. False when the system refused.
  bool Attach() { return CreateIoCompletionPort(file_, port_, reinterpret_cast<ULONG_PTR>(this), 0) != nullptr; }

  // Ends every transfer (kNoDevice) and lets the device go. Not on the
  // completion thread: it waits for the completions. The backend calls it
  // (on its scanner, or as it ends) before it lets go of the device.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      if (usb_ == nullptr) return;
      gone_ = true;
      for (uint8_t pipe : pipes_) WinUsb_AbortPipe(usb_, pipe);
      // The control pipe has no abort of its own.
      CancelIoEx(file_, nullptr);
    }
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return live_.empty() && calls_ == 0; });
    }
    std::lock_guard lock(mutex_);
    WinUsb_Free(usb_);
    CloseHandle(file_);
    usb_ = nullptr;
  }

  DeviceInfo Info() const override { return info_; }

  std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                 TransferCallback done) override {
    // Standard requests whose host side WinUSB keeps (see the header).
    if (setup.bmRequestType == 0x00 && setup.bRequest == 9) {
      const bool same = setup.wValue == configuration_;
      return Call(std::move(done), [same] { return same ? 0u : static_cast<uint32_t>(ERROR_NOT_SUPPORTED); });
    }
    if (setup.bmRequestType == 0x01 && setup.bRequest == 11) {
      const UCHAR alternate = static_cast<UCHAR>(setup.wValue);
      const bool ours = (setup.wIndex & 0xFF) == interfaceNumber_;
      return Call(std::move(done), [this, alternate, ours] {
        if (!ours) return static_cast<uint32_t>(ERROR_NOT_SUPPORTED);
        return WinUsb_SetCurrentAlternateSetting(usb_, alternate) ? 0u : static_cast<uint32_t>(GetLastError());
      });
    }
    if (setup.bmRequestType == 0x02 && setup.bRequest == 1 && setup.wValue == 0) {
      const UCHAR pipe = static_cast<UCHAR>(setup.wIndex);
      return Call(std::move(done),
                  [this, pipe] { return WinUsb_ResetPipe(usb_, pipe) ? 0u : static_cast<uint32_t>(GetLastError()); });
    }
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup.bmRequestType;
    packet.Request = setup.bRequest;
    packet.Value = setup.wValue;
    packet.Index = setup.wIndex;
    packet.Length = setup.wLength;
    return Start(0, limitMs, std::move(done), [this, packet, data](OVERLAPPED* overlapped) {
      return WinUsb_ControlTransfer(usb_, packet, packet.Length != 0 ? data : nullptr, packet.Length, nullptr,
                                    overlapped);
    });
  }

  std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                              TransferCallback done) override {
    return Start(endpoint, limitMs, std::move(done), [this, endpoint, data, length](OVERLAPPED* overlapped) {
      if (endpoint & 0x80) return WinUsb_ReadPipe(usb_, endpoint, data, length, nullptr, overlapped);
      return WinUsb_WritePipe(usb_, endpoint, data, length, nullptr, overlapped);
    });
  }

  uint32_t PortStatus() override {
    std::lock_guard lock(mutex_);
    return gone_ ? 0 : USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  }

  // No USB reset from user space: the pipes start again instead.
  bool ResetPort() override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    bool ok = true;
    for (uint8_t pipe : pipes_) ok = WinUsb_AbortPipe(usb_, pipe) && WinUsb_ResetPipe(usb_, pipe) && ok;
    return ok;
  }

  // The next scan, at once, lets go of this device and takes it again as a
  // new one.
  void CyclePort() override {
    {
      std::lock_guard lock(mutex_);
      cycle_ = true;
    }
    (*waker_)();
  }
  bool WantsCycle() {
    std::lock_guard lock(mutex_);
    return cycle_;
  }

  // On the completion thread: a transfer of this device ended.
  // It stays live until its callback has returned, so that Close() (which
  // waits for none to be live) never lets the device go under it.
  void Completed(OVERLAPPED* overlapped) {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mutex_);
      auto it = live_.find(overlapped);
      if (it == live_.end()) return;
      t = it->second;
    }
    DWORD moved = 0;
    uint32_t error = 0;
    if (!WinUsb_GetOverlappedResult(usb_, overlapped, &moved, FALSE)) error = GetLastError();
    Finish(t->done, error, moved);
    std::lock_guard lock(mutex_);
    live_.erase(overlapped);
    cv_.notify_all();
  }

  // On the completion thread: a call Call() posted.
  void RunCall(std::function<uint32_t()>& work, TransferCallback& done) {
    const uint32_t error = work();
    Finish(done, error, 0);
    std::lock_guard lock(mutex_);
    --calls_;
    cv_.notify_all();
  }

 private:
  struct Transfer final : PendingTransfer {
    OVERLAPPED overlapped{};
    std::weak_ptr<Device> device;
    TransferCallback done;
    void Cancel() override {
      if (std::shared_ptr<Device> d = device.lock()) d->Withdraw(&overlapped);
    }
  };

  void Finish(TransferCallback& done, uint32_t error, DWORD moved) {
    TransferStatus status = winusb::StatusOfError(error);
    {
      std::lock_guard lock(mutex_);
      // Ended by the device's going.
      if (gone_ && status == TransferStatus::kCancelled) status = TransferStatus::kNoDevice;
    }
    TransferCallback call = std::move(done);
    call({status, status == TransferStatus::kCompleted || status == TransferStatus::kCancelled ||
                          status == TransferStatus::kTimedOut
                      ? static_cast<uint32_t>(moved)
                      : 0});
  }

  void Withdraw(OVERLAPPED* overlapped) {
    std::lock_guard lock(mutex_);
    if (live_.count(overlapped) != 0) CancelIoEx(file_, overlapped);
  }

  std::shared_ptr<PendingTransfer> Start(uint8_t pipe, uint32_t limitMs, TransferCallback done,
                                         const std::function<BOOL(OVERLAPPED*)>& begin) {
    auto t = std::make_shared<Transfer>();
    t->device = weak_from_this();
    t->done = std::move(done);
    std::unique_lock lock(mutex_);
    if (gone_) {
      lock.unlock();
      t->done({TransferStatus::kNoDevice, 0});
      return nullptr;
    }
    auto limit = limits_.find(pipe);
    if (limit == limits_.end() || limit->second != limitMs) {
      ULONG value = limitMs;
      WinUsb_SetPipePolicy(usb_, pipe, PIPE_TRANSFER_TIMEOUT, sizeof value, &value);
      limits_[pipe] = limitMs;
    }
    live_[&t->overlapped] = t;
    // Started or not, a transfer that did not fail at once ends through
    // the completion port (even one that completed at once).
    if (!begin(&t->overlapped) && GetLastError() != ERROR_IO_PENDING) {
      const uint32_t error = GetLastError();
      live_.erase(&t->overlapped);
      lock.unlock();
      const TransferStatus status = winusb::StatusOfError(error);
      t->done({status == TransferStatus::kCompleted ? TransferStatus::kFailed : status, 0});
      return nullptr;
    }
    return t;
  }

  struct PostedCall {
    std::weak_ptr<Device> device;
    std::function<uint32_t()> work;
    TransferCallback done;
  };

 public:
  // Runs `work` (a blocking WinUSB call) on the completion thread and ends
  // the transfer with its error.
  std::shared_ptr<PendingTransfer> Call(TransferCallback done, std::function<uint32_t()> work) {
    {
      std::unique_lock lock(mutex_);
      if (gone_) {
        lock.unlock();
        done({TransferStatus::kNoDevice, 0});
        return nullptr;
      }
      ++calls_;
    }
    auto* posted = new PostedCall{weak_from_this(), std::move(work), std::move(done)};
    if (!PostQueuedCompletionStatus(port_, 0, kCallKey, reinterpret_cast<OVERLAPPED*>(posted))) {
      std::unique_ptr<PostedCall> owned(posted);
      owned->done({TransferStatus::kFailed, 0});
      std::lock_guard lock(mutex_);
      --calls_;
      cv_.notify_all();
      return nullptr;
    }
    // Runs as soon as the completion thread takes it: nothing to withdraw.
    return std::make_shared<Transfer>();
  }

  static void RunPosted(OVERLAPPED* overlapped) {
    std::unique_ptr<PostedCall> posted(reinterpret_cast<PostedCall*>(overlapped));
    if (std::shared_ptr<Device> device = posted->device.lock()) {
      device->RunCall(posted->work, posted->done);
    } else {
      posted->done({TransferStatus::kNoDevice, 0});
    }
  }

 private:
  HANDLE file_;
  WINUSB_INTERFACE_HANDLE usb_;
  HANDLE port_;
  const std::shared_ptr<Waker> waker_;
  const DeviceInfo info_;
  const uint8_t interfaceNumber_;
  const uint8_t configuration_;
  const std::vector<uint8_t> pipes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<OVERLAPPED*, std::shared_ptr<Transfer>> live_;
  std::map<uint8_t, uint32_t> limits_;  // each pipe's PIPE_TRANSFER_TIMEOUT
  int calls_ = 0;
  bool gone_ = false;
  bool cycle_ = false;
};

WinUsbBackend::WinUsbBackend(WinUsbOptions options) : options_(std::move(options)) {
  port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port_ == nullptr) {
    error_ = "cannot make an I/O completion port: " + winusb::ErrorName(GetLastError());
    return;
  }
  waker_ = std::make_shared<Waker>();
  waker_->backend = this;
  CM_NOTIFY_FILTER filter{};
  filter.cbSize = sizeof filter;
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_USB_DEVICE;
  HCMNOTIFICATION notification = nullptr;
  if (const auto reg = Cfgmgr32<RegisterNotification>("CM_Register_Notification");
      reg != nullptr && reg(&filter, waker_.get(), &OnNotification, &notification) == CR_SUCCESS) {
    notification_ = notification;
  }
  completions_ = std::thread([this] { Completions(); });
  scanner_ = std::thread([this] {
    for (;;) {
      Scan();
      std::unique_lock lock(mutex_);
      ++scans_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(options_.rescanMs), [this] { return stopping_ || rescan_; });
      rescan_ = false;
      if (stopping_) return;
    }
  });
}

WinUsbBackend::~WinUsbBackend() {
  if (port_ == nullptr) return;
  // No event once this returns.
  if (notification_ != nullptr) {
    if (const auto unreg = Cfgmgr32<UnregisterNotification>("CM_Unregister_Notification")) {
      unreg(static_cast<HCMNOTIFICATION>(notification_));
    }
  }
  {
    std::lock_guard lock(waker_->mutex);
    waker_->backend = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  scanner_.join();
  std::map<std::string, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
  }
  for (auto& [busId, device] : devices) device->Close();
  devices.clear();
  PostQueuedCompletionStatus(port_, 0, kStopKey, nullptr);
  completions_.join();
  CloseHandle(port_);
}

void WinUsbBackend::Wake() {
  std::lock_guard lock(mutex_);
  rescan_ = true;
  cv_.notify_all();
}

bool WinUsbBackend::WaitForScan(uint32_t limitMs) {
  std::unique_lock lock(mutex_);
  if (port_ == nullptr) return false;
  // The scan running now may have looked before the call: wait for two ends.
  const uint64_t target = scans_ + 2;
  rescan_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return scans_ >= target; });
}

std::string WinUsbBackend::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::vector<WinUsbOpenFailure> WinUsbBackend::OpenFailures() const {
  std::lock_guard lock(mutex_);
  return openFailures_;
}

void WinUsbBackend::SetListener(BackendListener* listener) {
  std::lock_guard listenerLock(listenerMutex_);
  listener_ = listener;
  if (listener_ == nullptr) return;
  std::vector<std::shared_ptr<Device>> present;
  {
    std::lock_guard lock(mutex_);
    for (auto& [busId, device] : devices_) present.push_back(device);
  }
  for (auto& device : present) listener_->OnArrival(device);
}

void WinUsbBackend::Completions() {
  for (;;) {
    DWORD moved = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port_, &moved, &key, &overlapped, INFINITE);
    if (!ok && overlapped == nullptr) return;  // the port itself failed
    if (key == kStopKey) return;
    if (key == kCallKey) {
      Device::RunPosted(overlapped);
      continue;
    }
    // A transfer's: the key is its device, which waits for every one of
    // its transfers before it goes.
    reinterpret_cast<Device*>(key)->Completed(overlapped);
  }
}

namespace {

// What a scan found of one device it takes.
struct Found {
  std::string busId;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::wstring instanceId;
  bool winUsb = false;
  std::vector<std::wstring> paths;  // its WinUSB interfaces, to try in turn
};

std::vector<Found> FindDevices(const WinUsbOptions& options) {
  std::vector<Found> found;
  const std::vector<std::string> rootHubs = RootHubs();
  const HDEVINFO set =
      SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    Found f;
    f.instanceId = InstanceId(set, &device);
    if (!winusb::ParseVidPid(Narrow(f.instanceId), &f.vendorId, &f.productId)) continue;
    if (options.accept && !options.accept(f.vendorId, f.productId)) continue;
    std::string rootHub;
    std::vector<uint32_t> ports;
    // Without a USB location path (a virtual bus): its instance id names it.
    f.busId =
        UsbLocation(set, &device, &rootHub, &ports) ? winusb::BusId(rootHub, rootHubs, ports) : Narrow(f.instanceId);
    if (options.acceptAt && !options.acceptAt(f.vendorId, f.productId, f.busId)) continue;
    f.winUsb = IsWinUsb(set, &device);
    if (f.winUsb) {
      for (const GUID& guid : InterfaceGuids(set, &device)) {
        std::wstring path = InterfacePath(guid, f.instanceId);
        if (!path.empty()) f.paths.push_back(std::move(path));
      }
      // WinUSB is the device's function driver: its USB device interface
      // reaches it too.
      std::wstring path = InterfacePath(GUID_DEVINTERFACE_USB_DEVICE, f.instanceId);
      if (!path.empty()) f.paths.push_back(std::move(path));
    }
    found.push_back(std::move(f));
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

void WinUsbBackend::Scan() {
  const std::vector<Found> found = FindDevices(options_);
  std::set<std::string> seen;
  std::vector<WinUsbOpenFailure> failures;
  for (const Found& f : found) {
    seen.insert(f.busId);
    std::shared_ptr<Device> cycled;
    uint32_t port;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(f.busId);
      if (it != devices_.end() && !it->second->WantsCycle()) continue;
      if (it != devices_.end()) {
        cycled = it->second;
        devices_.erase(it);
      }
      auto known = ports_.find(f.busId);
      port = known != ports_.end() ? known->second : (ports_[f.busId] = nextPort_++);
    }
    if (cycled) {
      cycled->Close();
      Report(nullptr, port);
    }
    if (!f.winUsb || f.paths.empty()) {
      failures.push_back({f.busId, f.vendorId, f.productId, winusb::OpenStep::kDriver, 0});
      continue;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    WinUsbOpenFailure failure{f.busId, f.vendorId, f.productId, winusb::OpenStep::kOpen, 0};
    for (const std::wstring& path : f.paths) {
      file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        failure.step = winusb::OpenStep::kOpen;
        failure.code = GetLastError();
        continue;
      }
      if (WinUsb_Initialize(file, &usb)) break;
      failure.step = winusb::OpenStep::kInitialize;
      failure.code = GetLastError();
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
      usb = nullptr;
    }
    if (usb == nullptr) {
      failures.push_back(failure);
      continue;
    }
    DeviceInfo info;
    info.port = port;
    info.vendorId = f.vendorId;
    info.productId = f.productId;
    info.busId = f.busId;
    USB_DEVICE_DESCRIPTOR descriptor{};
    ULONG got = 0;
    if (WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, reinterpret_cast<PUCHAR>(&descriptor),
                             sizeof descriptor, &got) &&
        got == sizeof descriptor) {
      info.bcdDevice = descriptor.bcdDevice;
    }
    uint8_t configuration = 1;
    USB_CONFIGURATION_DESCRIPTOR config{};
    if (WinUsb_GetDescriptor(usb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, reinterpret_cast<PUCHAR>(&config),
                             sizeof config, &got) &&
        got == sizeof config) {
      configuration = config.bConfigurationValue;
    }
    uint8_t interfaceNumber = 0;
    std::vector<uint8_t> pipes;
    USB_INTERFACE_DESCRIPTOR settings{};
    if (WinUsb_QueryInterfaceSettings(usb, 0, &settings)) {
      interfaceNumber = settings.bInterfaceNumber;
      info.interfaceClass = settings.bInterfaceClass;
      info.interfaceSubClass = settings.bInterfaceSubClass;
      info.interfaceProtocol = settings.bInterfaceProtocol;
      for (UCHAR k = 0; k < settings.bNumEndpoints; ++k) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (WinUsb_QueryPipe(usb, 0, k, &pipe)) pipes.push_back(pipe.PipeId);
      }
    }
    // No limit of its own unless a transfer gives one (WinUSB's own default
    // on the control pipe is 5 s).
    ULONG none = 0;
    WinUsb_SetPipePolicy(usb, 0, PIPE_TRANSFER_TIMEOUT, sizeof none, &none);
    auto device = std::make_shared<Device>(file, usb, static_cast<HANDLE>(port_), waker_, info, interfaceNumber,
                                           configuration, pipes);
    if (!device->Attach()) {
      failures.push_back({f.busId, f.vendorId, f.productId, winusb::OpenStep::kOpen, GetLastError()});
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      devices_[f.busId] = device;
    }
    Report(device, 0);
  }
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
    openFailures_ = std::move(failures);
  }
  for (auto& [device, port] : left) {
    device->Close();
    Report(nullptr, port);
  }
}

void WinUsbBackend::Report(const std::shared_ptr<Device>& arrived, uint32_t removedPort) {
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ == nullptr) return;
  if (arrived) listener_->OnArrival(arrived);
  if (removedPort != 0) listener_->OnRemoval(removedPort);
}

}  // namespace tarnoset::usb
