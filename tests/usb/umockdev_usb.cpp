#include "usb/umockdev_usb.h"

#include <errno.h>
#include <link.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include "common/format.h"

namespace tarnoset::test {
namespace {

using sim::BulkAnswer;
using sim::ControlAnswer;
using sim::UsbSetup;

constexpr int64_t kNanosPerMs = 1000000;
// The largest URB buffer usbfs takes without the mmap'ed memory.
constexpr int kLargestUrb = 16 << 20;
// What a current kernel's usbfs says it can do (no mmap, no CONNINFO_EX):
// one URB carries a whole transfer.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

struct DataRef {
  void operator()(UMockdevIoctlData* d) const {
    if (d != nullptr) g_object_unref(d);
  }
};
using Data = std::unique_ptr<UMockdevIoctlData, DataRef>;

Data Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  return Data(umockdev_ioctl_data_resolve(data, offset, length, nullptr));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) s += Format("%02x", b);
  return s;
}

// A root hub's descriptors (1d6b:0002, one interface of class 9).
const std::vector<uint8_t> kRootHub = {18, 1, 0x00, 0x02, 9, 0,  1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x06, 3,
                                       2,  1, 1,    9,    2, 25, 0, 1,  1,    0,    0xE0, 0,    9,    4,    0,
                                       0,  1, 9,    0,    0, 0,  7, 5,  0x81, 3,    4,    0,    0x0C};

}  // namespace

// One enumeration of a device model: its node's ioctl handler and the URBs
// of every program that has the node open.
class UmockdevUsb::Device {
 public:
  Device(UmockdevUsb& bus, std::shared_ptr<sim::UsbDeviceModel> model, uint32_t devnum, bool highSpeed)
      : bus_(bus), model_(std::move(model)), devnum_(devnum), highSpeed_(highSpeed) {
    node_ = Format("/dev/bus/usb/001/%03u", devnum);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Device::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Device::OnVanished), this);
  }
  ~Device() {
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
  }

  // What the kernel does when the device comes: a reset, its descriptors,
  // and its one configuration set.
  void Enumerate() {
    const uint64_t now = bus_.NowMs();
    model_->BusReset(now);
    descriptors_ = Ask({0x80, 6, 0x0100, 0, 18}, now);
    std::vector<uint8_t> head = Ask({0x80, 6, 0x0200, 0, 9}, now);
    if (head.size() >= 9) {
      const uint16_t total = static_cast<uint16_t>(head[2] | head[3] << 8);
      std::vector<uint8_t> config = Ask({0x80, 6, 0x0200, 0, total}, now);
      interfaces_ = config.size() >= 5 ? config[4] : 0;
      descriptors_.insert(descriptors_.end(), config.begin(), config.end());
    }
    model_->Control({0x00, 9, 1, 0, 0}, {}, now);
  }

  const std::string& Node() const { return node_; }
  const std::string& SysPath() const { return syspath_; }
  void SetSysPath(std::string path) { syspath_ = std::move(path); }
  UMockdevIoctlBase* Handler() const { return handler_; }
  uint32_t Devnum() const { return devnum_; }
  const std::vector<uint8_t>& Descriptors() const { return descriptors_; }
  bool HighSpeed() const { return highSpeed_; }

  // The device left the bus: what is in flight ends as usbfs ends it on a
  // disconnect (reapable, -ESHUTDOWN); every further request gets ENODEV.
  void MarkGone() {
    std::lock_guard lock(mutex_);
    Disconnect();
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  // A reset changed the device: it is to be enumerated anew.
  bool WantsReenumeration() {
    std::lock_guard lock(mutex_);
    return reenumerate_;
  }

  std::vector<unsigned long> Unknown() {
    std::lock_guard lock(mutex_);
    return {unknown_.begin(), unknown_.end()};
  }

 private:
  struct Urb {
    Data urb;
    Data buffer;
    gulong address = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    // Bulk IN: ask the model again from this time (kNever: after the next
    // OUT transfer).
    int64_t retryAtNs = 0;
    bool askIn = false;
    int status = 0;
    int actual = 0;
    int64_t readyNs = 0;
  };
  struct Client {
    std::deque<std::shared_ptr<Urb>> pending;  // in the order submitted
    std::deque<std::shared_ptr<Urb>> done;     // in the order they ended
  };

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Device*>(self)->Ioctl(client);
  }
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Device*>(self)->Vanished(client);
  }

  // With mutex_ held.
  void Disconnect() {
    gone_ = true;
    const int64_t now = NowNs();
    for (auto& [client, state] : clients_) {
      while (!state.pending.empty()) Finish(state, state.pending.begin(), -ESHUTDOWN, 0, now);
    }
  }

  int64_t NowNs() const { return static_cast<int64_t>(bus_.NowMs()) * kNanosPerMs; }

  std::vector<uint8_t> Ask(const UsbSetup& setup, uint64_t now) {
    ControlAnswer a = model_->Control(setup, {}, now);
    if (a.kind != ControlAnswer::Kind::kAck) return {};
    if (a.data.size() > setup.wLength) a.data.resize(setup.wLength);
    return a.data;
  }

  void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  gboolean Ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex_);
    Client& state = clients_[client];
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        Data caps = Resolve(arg, 0, sizeof(uint32_t));
        if (!caps) break;
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        Complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM: {
        Data number = Resolve(
            arg, 0, request == USBDEVFS_DISCONNECT_CLAIM ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned int));
        if (!number) break;
        unsigned int interface = 0;
        std::memcpy(&interface, number->data, sizeof interface);
        const long result =
            request == USBDEVFS_RELEASEINTERFACE ? Release(client, interface) : Claim(client, interface);
        Complete(client, result, error_);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        // No kernel driver is bound to the handset's interfaces.
        Complete(client, -1, gone_ ? ENODEV : ENODATA);
        return TRUE;
      case USBDEVFS_RESET: {
        if (gone_) {
          Complete(client, -1, ENODEV);
          return TRUE;
        }
        // As the kernel resets a device: when its descriptors are not the
        // same after the reset (a DFU device that entered DFU mode), it is
        // disconnected and enumerated anew, and the reset fails with ENODEV.
        const std::vector<uint8_t> before = descriptors_;
        Enumerate();
        if (descriptors_ != before) {
          // The old device is gone at once, before the new one is
          // enumerated: nothing more reaches the model through it.
          reenumerate_ = true;
          Disconnect();
          Complete(client, -1, ENODEV);
        } else {
          Complete(client, 0, 0);
        }
        return TRUE;
      }
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP: {
        Data endpoint = Resolve(arg, 0, sizeof(unsigned int));
        if (!endpoint) break;
        unsigned int ep = 0;
        std::memcpy(&ep, endpoint->data, sizeof ep);
        if (gone_) {
          Complete(client, -1, ENODEV);
        } else {
          if (request == USBDEVFS_CLEAR_HALT) {
            model_->Control({0x02, 1, 0, static_cast<uint16_t>(ep), 0}, {}, bus_.NowMs());
          }
          Complete(client, 0, 0);
        }
        return TRUE;
      }
      case USBDEVFS_CONNECTINFO: {
        Data info = Resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!info) break;
        usbdevfs_connectinfo c{devnum_, 0};
        std::memcpy(info->data, &c, sizeof c);
        Complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GET_SPEED:
        Complete(client, highSpeed_ ? 3 : 2, 0);  // USB_SPEED_HIGH, USB_SPEED_FULL
        return TRUE;
      case USBDEVFS_SUBMITURB: Submit(client, state, arg); return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: Reap(client, state, arg); return TRUE;
      case USBDEVFS_DISCARDURB: Discard(client, state, arg); return TRUE;
      default: break;
    }
    if (unknown_.insert(request).second) {
      std::fprintf(stderr, "umockdev usb: %s: ioctl 0x%lx is not emulated (ENOTTY)\n", node_.c_str(), request);
    }
    Complete(client, -1, ENOTTY);
    return TRUE;
  }

  long Claim(UMockdevIoctlClient* client, unsigned int interface) {
    error_ = 0;
    if (gone_) error_ = ENODEV;
    if (error_ == 0 && interface >= interfaces_) error_ = ENOENT;
    if (error_ == 0 && held_) error_ = EBUSY;
    if (error_ == 0) {
      auto it = claimed_.find(interface);
      if (it != claimed_.end() && it->second != client) error_ = EBUSY;
    }
    if (error_ != 0) return -1;
    claimed_[interface] = client;
    return 0;
  }

  long Release(UMockdevIoctlClient* client, unsigned int interface) {
    error_ = 0;
    auto it = claimed_.find(interface);
    if (gone_) {
      error_ = ENODEV;
    } else if (it == claimed_.end() || it->second != client) {
      error_ = EINVAL;
    }
    if (it != claimed_.end() && it->second == client) claimed_.erase(it);
    return error_ == 0 ? 0 : -1;
  }

  void Submit(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg) {
    Data urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
      Complete(client, -1, EFAULT);
      return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (urb->buffer_length < 0 || urb->buffer_length > kLargestUrb ||
        (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK &&
         urb->type != USBDEVFS_URB_TYPE_INTERRUPT) ||
        (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < 8)) {
      Complete(client, -1, EINVAL);
      return;
    }
    if (gone_) {
      Complete(client, -1, ENODEV);
      return;
    }
    auto u = std::make_shared<Urb>();
    u->address = urbData->client_addr;
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->length = urb->buffer_length;
    if (urb->buffer_length > 0) {
      u->buffer = Resolve(urbData.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length));
      if (!u->buffer) {
        Complete(client, -1, EFAULT);
        return;
      }
    }
    u->urb = std::move(urbData);
    uint8_t* bytes = u->buffer ? u->buffer->data : nullptr;
    const int64_t now = NowNs();
    const uint64_t nowMs = bus_.NowMs();
    state.pending.push_back(u);
    auto self = std::prev(state.pending.end());
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      const UsbSetup setup = UsbSetup::Load(bytes);
      if (8 + int{setup.wLength} > u->length) {
        state.pending.erase(self);
        Complete(client, -1, EINVAL);
        return;
      }
      // A request to an interface claims it for this program first (usbfs
      // does so for a program that did not), or fails as that claim does.
      if ((setup.bmRequestType & 0x1F) == 1) {
        const unsigned int interface = setup.wIndex & 0xFF;
        auto held = claimed_.find(interface);
        if ((held == claimed_.end() || held->second != client) && Claim(client, interface) != 0) {
          state.pending.erase(self);
          Complete(client, -1, error_);
          return;
        }
      }
      const bool in = setup.DeviceToHost();
      std::span<const uint8_t> out;
      if (!in && setup.wLength != 0) out = {bytes + 8, setup.wLength};
      ControlAnswer answer = model_->Control(setup, out, nowMs);
      const int64_t ready = now + int64_t{answer.delayMs} * kNanosPerMs;
      if (answer.kind == ControlAnswer::Kind::kStall) {
        Finish(state, self, -EPIPE, 0, ready);
      } else if (answer.kind == ControlAnswer::Kind::kAck) {
        int actual = setup.wLength;
        if (in) {
          actual = static_cast<int>(std::min<size_t>(answer.data.size(), setup.wLength));
          std::memcpy(bytes + 8, answer.data.data(), static_cast<size_t>(actual));
        }
        Finish(state, self, 0, actual, ready);
      }
      // No answer: it stays until it is discarded or the device goes.
    } else if ((u->endpoint & 0x80) == 0) {
      BulkAnswer answer = model_->BulkOut(u->endpoint, {bytes, static_cast<size_t>(u->length)}, now, now);
      const int64_t ready = now + int64_t{answer.delayMs} * kNanosPerMs;
      if (answer.kind == BulkAnswer::Kind::kStall) {
        Finish(state, self, -EPIPE, 0, ready);
      } else if (answer.kind == BulkAnswer::Kind::kDone) {
        Finish(state, self, 0, u->length, ready);
      }
      // The bytes may have brought what a waiting IN transfer asks for.
      for (auto& p : state.pending) {
        if (p->askIn) p->retryAtNs = 0;
      }
    } else {
      u->askIn = true;
    }
    PollIns(state);
    Complete(client, 0, 0);
  }

  // Asks the model for the waiting IN transfers, the oldest of each
  // endpoint first.
  void PollIns(Client& state) {
    const int64_t now = NowNs();
    std::set<uint8_t> waiting;
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      Urb& u = **it;
      if (!u.askIn || waiting.count(u.endpoint) != 0) {
        ++it;
        continue;
      }
      if (u.retryAtNs > now) {
        waiting.insert(u.endpoint);
        ++it;
        continue;
      }
      BulkAnswer answer = model_->BulkIn(u.endpoint, static_cast<uint32_t>(u.length), now);
      if (answer.kind == BulkAnswer::Kind::kLater) {
        u.retryAtNs = answer.retryAtNs;
        waiting.insert(u.endpoint);
        ++it;
        continue;
      }
      const int64_t ready = now + int64_t{answer.delayMs} * kNanosPerMs;
      if (answer.kind == BulkAnswer::Kind::kStall) {
        it = Finish(state, it, -EPIPE, 0, ready);
        continue;
      }
      const size_t n = std::min<size_t>(answer.data.size(), static_cast<size_t>(u.length));
      if (n != 0) std::memcpy(u.buffer->data, answer.data.data(), n);
      it = Finish(state, it, 0, static_cast<int>(n), ready);
    }
  }

  std::deque<std::shared_ptr<Urb>>::iterator Finish(Client& state, std::deque<std::shared_ptr<Urb>>::iterator it,
                                                    int status, int actual, int64_t readyNs) {
    std::shared_ptr<Urb> u = *it;
    u->askIn = false;
    u->status = status;
    u->actual = actual;
    u->readyNs = readyNs;
    state.done.push_back(u);
    return state.pending.erase(it);
  }

  void Reap(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg) {
    if (!gone_) PollIns(state);
    const int64_t now = NowNs();
    auto ready = state.done.end();
    for (auto it = state.done.begin(); it != state.done.end(); ++it) {
      if ((*it)->readyNs <= now && (ready == state.done.end() || (*it)->readyNs < (*ready)->readyNs)) ready = it;
    }
    if (ready == state.done.end()) {
      Complete(client, -1, gone_ && state.pending.empty() && state.done.empty() ? ENODEV : EAGAIN);
      return;
    }
    std::shared_ptr<Urb> u = *ready;
    state.done.erase(ready);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
    urb->status = u->status;
    urb->actual_length = u->actual;
    Data slot = Resolve(arg, 0, sizeof(void*));
    if (!slot || !umockdev_ioctl_data_set_ptr(slot.get(), 0, u->urb.get())) {
      Complete(client, -1, EFAULT);
      return;
    }
    Complete(client, 0, 0);
  }

  void Discard(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg) {
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
      if ((*it)->address != address) continue;
      Finish(state, it, -ENOENT, 0, NowNs());
      Complete(client, 0, 0);
      return;
    }
    // Already ended (or never submitted): nothing to take back.
    Complete(client, -1, EINVAL);
  }

  void Vanished(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
    for (auto it = claimed_.begin(); it != claimed_.end();) {
      it = it->second == client ? claimed_.erase(it) : std::next(it);
    }
  }

  UmockdevUsb& bus_;
  const std::shared_ptr<sim::UsbDeviceModel> model_;
  const uint32_t devnum_;
  const bool highSpeed_;
  std::string node_;
  std::string syspath_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::vector<uint8_t> descriptors_;
  uint8_t interfaces_ = 0;
  std::mutex mutex_;
  bool gone_ = false;
  bool reenumerate_ = false;
  bool held_ = false;  // by another program
  int error_ = 0;
  std::map<UMockdevIoctlClient*, Client> clients_;
  std::map<unsigned int, UMockdevIoctlClient*> claimed_;
  std::set<unsigned long> unknown_;
};

UmockdevUsb::UmockdevUsb() : start_(std::chrono::steady_clock::now()) {
  testbed_ = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  const std::string hub =
      "P: /devices/usb1\nN: bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: BUSNUM=001\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/001/001\nA: busnum=1\\n\nA: devnum=1\\n\n"
      "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: idVendor=1d6b\\n\nA: idProduct=0002\\n\n"
      "H: descriptors=" +
      Hex(kRootHub) + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, hub.c_str(), &error)) {
    std::fprintf(stderr, "umockdev usb: the root hub: %s\n", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  watcher_ = std::thread([this] { Watch(); });
}

UmockdevUsb::~UmockdevUsb() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher_.join();
  for (auto& [path, port] : ports_) Remove(port);
  ports_.clear();
  // The testbed's worker goes first: no handler is called after.
  g_object_unref(testbed_);
  gone_.clear();
}

uint64_t UmockdevUsb::NowMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

uint32_t UmockdevUsb::Enumerations() const { return enumerations_; }

uint32_t UmockdevUsb::WaitForEnumerations(uint32_t count, uint32_t limitMs) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return enumerations_ >= count; });
  return enumerations_;
}

std::vector<unsigned long> UmockdevUsb::UnknownRequests() const {
  std::lock_guard lock(mutex_);
  std::set<unsigned long> all;
  for (const auto& d : gone_) {
    for (unsigned long r : d->Unknown()) all.insert(r);
  }
  for (const auto& [path, port] : ports_) {
    if (port.device) {
      for (unsigned long r : port.device->Unknown()) all.insert(r);
    }
  }
  return {all.begin(), all.end()};
}

void UmockdevUsb::Plug(const std::string& portPath, sim::UsbHandset& handset) {
  handset.PowerOn(NowMs());
  std::lock_guard lock(mutex_);
  Port& port = ports_[portPath];
  if (port.device) Remove(port);
  port.handset = &handset;
  port.model.reset();
  Update(portPath, port);
}

void UmockdevUsb::Unplug(const std::string& portPath) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(portPath);
  if (it == ports_.end()) return;
  Remove(it->second);
  ports_.erase(it);
}

void UmockdevUsb::HoldInterfaces(const std::string& portPath) {
  std::lock_guard lock(mutex_);
  Port& port = ports_[portPath];
  port.held = true;
  if (port.device) port.device->Hold();
}

void UmockdevUsb::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    for (auto& [path, port] : ports_) Update(path, port);
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
}

void UmockdevUsb::Update(const std::string& portPath, Port& port) {
  if (port.handset == nullptr) return;  // held before a handset came
  std::shared_ptr<sim::UsbDeviceModel> present = port.handset->Present(NowMs());
  if (present == port.model && !(port.device && port.device->WantsReenumeration())) return;
  Remove(port);
  port.model = present;
  if (present) Add(portPath, port);
}

void UmockdevUsb::Remove(Port& port) {
  if (!port.device) return;
  std::shared_ptr<Device> device = std::move(port.device);
  port.device.reset();
  port.model.reset();
  // The kernel ends the URBs, tells udev, and the entry goes.
  device->MarkGone();
  umockdev_testbed_uevent(testbed_, device->SysPath().c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, device->SysPath().c_str());
  gone_.push_back(device);
}

void UmockdevUsb::Add(const std::string& portPath, Port& port) {
  const uint32_t devnum = nextDevnum_++;
  const bool stage = port.model->InterfaceClass() == 0xFF;
  auto device = std::make_shared<Device>(*this, port.model, devnum, stage && port.handset->Options().highSpeed);
  device->Enumerate();
  if (port.held) device->Hold();
  GError* error = nullptr;
  // The handler first: the "add" uevent may bring a program to the node at once.
  if (!umockdev_testbed_attach_ioctl(testbed_, device->Node().c_str(), device->Handler(), &error)) {
    std::fprintf(stderr, "umockdev usb: %s: %s\n", device->Node().c_str(), error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  const std::string devpath = portPath.substr(portPath.find('-') + 1);
  const std::string record = Format(
      "P: /devices/usb1/%s\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: BUSNUM=001\nE: DEVNUM=%03u\nE: DEVNAME=/dev/bus/usb/001/%03u\nE: PRODUCT=%x/%x/100\n"
      "A: busnum=1\\n\nA: devnum=%u\\n\nA: devpath=%s\\n\nA: speed=%s\\n\nA: bConfigurationValue=1\\n\n"
      "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nH: descriptors=%s\n",
      portPath.c_str(), devnum, devnum, devnum, port.model->VendorId(), port.model->ProductId(), devnum,
      devpath.c_str(), device->HighSpeed() ? "480" : "12", port.model->VendorId(), port.model->ProductId(),
      Hex(device->Descriptors()).c_str());
  device->SetSysPath("/sys/devices/usb1/" + portPath);
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    std::fprintf(stderr, "umockdev usb: %s: %s\n", portPath.c_str(), error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  ++enumerations_;
  cv_.notify_all();
  port.device = device;
}

void UmockdevUsb::RunUnderPreload(char** argv) {
  const char* before = std::getenv("LD_PRELOAD");
  if (before != nullptr && std::strstr(before, "libumockdev-preload") != nullptr) return;
  std::string list = Preload();
  if (before != nullptr && *before != '\0') list += std::string(":") + before;
  setenv("LD_PRELOAD", list.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "umockdev usb: cannot start again under %s: %s\n", list.c_str(), std::strerror(errno));
}

std::vector<std::string> UmockdevUsb::Environment() const {
  return {"UMOCKDEV_DIR=" + root_, "LD_PRELOAD=" + Preload()};
}

std::string UmockdevUsb::Preload() {
  std::string list = "libumockdev-preload.so.0";
#if defined(__SANITIZE_ADDRESS__)
  // ASan's runtime must come first of all; the same one this program has.
  std::string asan;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        if (name != nullptr && std::strstr(name, "libasan.so") != nullptr) {
          *static_cast<std::string*>(out) = name;
          return 1;
        }
        return 0;
      },
      &asan);
  if (!asan.empty()) list = asan + ":" + list;
#endif
  return list;
}

}  // namespace tarnoset::test
