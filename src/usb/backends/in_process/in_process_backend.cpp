#include "usb/backends/in_process/in_process_backend.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnoset::usb {

namespace {

constexpr int64_t kNanosPerMs = 1000000;

class Device;

}  // namespace

struct InProcessBackend::Core : std::enable_shared_from_this<Core> {
  explicit Core(BackendTimers& t) : timers(t) {}

  struct Port {
    std::shared_ptr<sim::UsbDeviceModel> model;
    PortOptions options;
    std::shared_ptr<Device> device;
    uint32_t occupant = 0;
  };
  struct Occupant {
    std::shared_ptr<sim::UsbPortOccupant> occupant;
    uint32_t port = 0;
    uint64_t timer = 0;
  };

  uint32_t AddPort(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options, uint32_t occupant);
  void RemovePort(uint32_t port);
  void Refresh(uint32_t occupant);
  void Cycle(uint32_t port);
  PortOptions Options(uint32_t port);
  void SetEnabled(uint32_t port, bool enabled);
  void ReportArrival(const std::shared_ptr<Device>& device);
  void ReportRemoval(uint32_t port);

  BackendTimers& timers;
  std::mutex mutex;
  std::map<uint32_t, Port> ports;
  uint32_t nextPort = 1;
  std::map<uint32_t, Occupant> occupants;
  uint32_t nextOccupant = 1;
  bool closed = false;
  std::mutex listenerMutex;
  BackendListener* listener = nullptr;
};

namespace {

using Core = InProcessBackend::Core;

class Device final : public BackendDevice, public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<Core> core, uint32_t port, std::shared_ptr<sim::UsbDeviceModel> model, uint32_t occupant)
      : core_(std::move(core)), port_(port), occupant_(occupant), model_(std::move(model)) {}

  DeviceInfo Info() const override {
    return DeviceInfo{port_,
                      model_->VendorId(),
                      model_->ProductId(),
                      0x0100,
                      model_->InterfaceClass(),
                      model_->InterfaceSubClass(),
                      model_->InterfaceProtocol(),
                      "port " + std::to_string(port_)};
  }

  // With `lock` held: true while the device is here; else the transfer
  // ends at once as the device's is gone (the lock let go first).
  bool Present(std::unique_lock<std::mutex>& lock, TransferCallback& done) {
    if (!gone_) return true;
    lock.unlock();
    done({TransferStatus::kNoDevice, 0});
    return false;
  }

  std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                 TransferCallback done) override {
    auto handle = std::make_shared<Handle>(weak_from_this());
    std::unique_lock lock(mutex_);
    if (!Present(lock, done)) return handle;
    const bool in = setup.DeviceToHost();
    std::span<const uint8_t> out;
    if (!in && setup.wLength > 0 && data != nullptr) out = {data, setup.wLength};
    const sim::ControlAnswer answer = model_->Control(setup, out, NowMs());

    using Kind = sim::ControlAnswer::Kind;
    Pending pending{std::move(done), data};
    if (answer.kind == Kind::kNoAnswer) {
      handle->id = Park(std::move(pending), limitMs, 0);
      return handle;
    }
    if (answer.kind == Kind::kStall) {
      pending.result = {TransferStatus::kStalled, 0};
    } else if (!in) {
      pending.result = {TransferStatus::kCompleted, setup.wLength};
    } else {
      const size_t n = std::min<size_t>(answer.data.size(), setup.wLength);
      pending.bytes.assign(answer.data.begin(), answer.data.begin() + static_cast<ptrdiff_t>(n));
      pending.result = {TransferStatus::kCompleted, static_cast<uint32_t>(n)};
    }
    if (answer.delayMs > 0) {
      if (limitMs != 0 && answer.delayMs >= limitMs) {
        handle->id = Park(std::move(pending), limitMs, 0);
      } else {
        handle->id = Park(std::move(pending), 0, answer.delayMs);
      }
      return handle;
    }
    lock.unlock();
    Deliver(pending);
    return handle;
  }

  std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                              TransferCallback done) override {
    auto handle = std::make_shared<Handle>(weak_from_this());
    std::unique_lock lock(mutex_);
    if (!Present(lock, done)) return handle;
    Pending pending{std::move(done), data};
    pending.limitMs = limitMs;
    if ((endpoint & 0x80) != 0) {
      pending.bulkIn = true;
      pending.endpoint = endpoint;
      pending.length = length;
      const uint64_t id = nextId_++;
      handle->id = id;
      if (limitMs != 0) pending.limitTimer = Timer(id, limitMs, true);
      pending_.emplace(id, std::move(pending));
      std::vector<Pending> ready = PollIns();
      lock.unlock();
      for (Pending& p : ready) Deliver(p);
      return handle;
    }
    const int64_t now = static_cast<int64_t>(NowMs()) * kNanosPerMs;
    const sim::BulkAnswer answer = model_->BulkOut(endpoint, {data, length}, now, now);
    using Kind = sim::BulkAnswer::Kind;
    if (answer.kind == Kind::kLater) {
      handle->id = Park(std::move(pending), limitMs, 0);
      return handle;
    }
    pending.result = answer.kind == Kind::kStall ? TransferResult{TransferStatus::kStalled, 0}
                                                 : TransferResult{TransferStatus::kCompleted, length};
    if (answer.delayMs > 0) handle->id = Park(std::move(pending), 0, answer.delayMs);
    // The bytes may have brought an answer for a waiting IN transfer.
    std::vector<Pending> ready = PollIns();
    lock.unlock();
    if (handle->id == 0) Deliver(pending);
    for (Pending& p : ready) Deliver(p);
    return handle;
  }

  uint32_t PortStatus() override {
    if (Gone()) return 0;
    const PortOptions options = core_->Options(port_);
    return (options.connected ? USBD_PORT_CONNECTED : 0) | (options.enabled ? USBD_PORT_ENABLED : 0);
  }

  bool ResetPort() override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    const PortOptions options = core_->Options(port_);
    if (options.resetFails || !options.connected) return false;
    model_->BusReset(NowMs());
    if (options.enableOnReset) core_->SetEnabled(port_, true);
    return true;
  }

  void CyclePort() override {
    if (Gone()) return;
    core_->Cycle(port_);
  }

  // Ends every transfer with kNoDevice; nothing reaches the model after.
  void MarkGone() {
    std::vector<Pending> ended;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      for (auto& [id, pending] : pending_) ended.push_back(std::move(pending));
      pending_.clear();
    }
    for (Pending& p : ended) {
      CancelTimers(p);
      p.result = {TransferStatus::kNoDevice, 0};
      p.bytes.clear();
      Deliver(p, false);
    }
  }

  bool Gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }
  const std::shared_ptr<sim::UsbDeviceModel>& model() const { return model_; }
  uint64_t NowMs() const { return core_->timers.NowMs(); }

 private:
  struct Handle final : PendingTransfer {
    explicit Handle(std::weak_ptr<Device> d) : device(std::move(d)) {}
    void Cancel() override {
      if (auto d = device.lock(); d && id != 0) d->Finish(id, TransferResult{TransferStatus::kCancelled, 0});
    }
    std::weak_ptr<Device> device;
    uint64_t id = 0;  // 0: completed within Submit
  };

  struct Pending {
    TransferCallback done;
    uint8_t* buffer = nullptr;
    TransferResult result;
    std::vector<uint8_t> bytes;  // IN data to copy at completion
    uint32_t limitMs = 0;
    uint64_t answerTimer = 0;
    uint64_t limitTimer = 0;
    uint64_t retryTimer = 0;
    // An IN transfer still asking the model.
    bool bulkIn = false;
    uint8_t endpoint = 0;
    uint32_t length = 0;
  };

  // Keeps a transfer until its answer comes (`answerMs`, with `result`),
  // its limit passes (kTimedOut), it is cancelled or the device goes.
  // Called with mutex_ held.
  uint64_t Park(Pending pending, uint32_t limitMs, uint32_t answerMs) {
    const uint64_t id = nextId_++;
    if (answerMs != 0) pending.answerTimer = Timer(id, answerMs, false);
    if (limitMs != 0) pending.limitTimer = Timer(id, limitMs, true);
    pending_.emplace(id, std::move(pending));
    return id;
  }

  uint64_t Timer(uint64_t id, uint32_t ms, bool limit) {
    std::weak_ptr<Device> self = weak_from_this();
    return core_->timers.Schedule(ms, [self, id, limit] {
      if (auto d = self.lock()) d->TimerFired(id, limit);
    });
  }

  void TimerFired(uint64_t id, bool limit) {
    if (limit) {
      Finish(id, TransferResult{TransferStatus::kTimedOut, 0});
      return;
    }
    Finish(id, std::nullopt);
  }

  // Ends a parked transfer: with `status`, or (nullopt) with the result it
  // was parked with.
  void Finish(uint64_t id, std::optional<TransferResult> status) {
    Pending pending;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      pending = std::move(it->second);
      pending_.erase(it);
    }
    CancelTimers(pending);
    if (status) {
      pending.result = *status;
      pending.bytes.clear();
    }
    Deliver(pending);
  }

  void CancelTimers(const Pending& p) {
    for (uint64_t t : {p.answerTimer, p.limitTimer, p.retryTimer}) {
      if (t != 0) core_->timers.Cancel(t);
    }
  }

  // Asks the model again for every IN transfer still waiting, oldest first;
  // returns those that are done now. Called with mutex_ held.
  std::vector<Pending> PollIns() {
    std::vector<Pending> ready;
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      if (!p.bulkIn) {
        ++it;
        continue;
      }
      const uint64_t now = NowMs();
      sim::BulkAnswer answer = model_->BulkIn(p.endpoint, p.length, static_cast<int64_t>(now) * kNanosPerMs);
      if (answer.kind == sim::BulkAnswer::Kind::kLater) {
        if (p.retryTimer != 0) core_->timers.Cancel(p.retryTimer);
        p.retryTimer = 0;
        if (answer.retryAtNs != sim::BulkAnswer::kNever) {
          // This bus counts whole milliseconds.
          const uint64_t at = static_cast<uint64_t>((answer.retryAtNs + kNanosPerMs - 1) / kNanosPerMs);
          const uint64_t wait = at > now ? at - now : 0;
          p.retryTimer = RetryTimer(static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX)));
        }
        // Later transfers of the endpoint wait behind this one.
        break;
      }
      p.bulkIn = false;
      if (answer.kind == sim::BulkAnswer::Kind::kStall) {
        p.result = {TransferStatus::kStalled, 0};
      } else {
        if (answer.data.size() > p.length) answer.data.resize(p.length);
        p.result = {TransferStatus::kCompleted, static_cast<uint32_t>(answer.data.size())};
        p.bytes = std::move(answer.data);
      }
      if (answer.delayMs > 0) {
        p.answerTimer = Timer(it->first, answer.delayMs, false);
        ++it;
        continue;
      }
      ready.push_back(std::move(p));
      it = pending_.erase(it);
    }
    for (Pending& p : ready) CancelTimers(p);
    return ready;
  }

  uint64_t RetryTimer(uint32_t ms) {
    std::weak_ptr<Device> self = weak_from_this();
    return core_->timers.Schedule(ms, [self] {
      if (auto d = self.lock()) d->Retry();
    });
  }

  void Retry() {
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      ready = PollIns();
    }
    for (Pending& p : ready) Deliver(p);
  }

  // Copies the data and calls back; then lets an occupant's device change
  // (a transfer may have made the handset leave the bus).
  void Deliver(Pending& p, bool refresh = true) {
    if (p.result.status == TransferStatus::kCompleted && !p.bytes.empty() && p.buffer != nullptr) {
      std::memcpy(p.buffer, p.bytes.data(), p.bytes.size());
    }
    TransferCallback done = std::move(p.done);
    done(p.result);
    if (refresh && occupant_ != 0) core_->Refresh(occupant_);
  }

  const std::shared_ptr<Core> core_;
  const uint32_t port_;
  const uint32_t occupant_;
  const std::shared_ptr<sim::UsbDeviceModel> model_;
  std::mutex mutex_;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
  bool gone_ = false;
};

}  // namespace

void Core::ReportArrival(const std::shared_ptr<Device>& device) {
  std::lock_guard listenerLock(listenerMutex);
  if (listener != nullptr) listener->OnArrival(device);
}

void Core::ReportRemoval(uint32_t port) {
  std::lock_guard listenerLock(listenerMutex);
  if (listener != nullptr) listener->OnRemoval(port);
}

uint32_t Core::AddPort(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options, uint32_t occupant) {
  std::shared_ptr<Device> device;
  uint32_t number;
  {
    std::lock_guard lock(mutex);
    number = nextPort++;
    device = std::make_shared<Device>(shared_from_this(), number, model, occupant);
    ports[number] = Port{std::move(model), options, device, occupant};
  }
  ReportArrival(device);
  return number;
}

void Core::RemovePort(uint32_t number) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex);
    auto it = ports.find(number);
    if (it == ports.end()) return;
    device = it->second.device;
    ports.erase(it);
  }
  device->MarkGone();
  ReportRemoval(number);
}

PortOptions Core::Options(uint32_t number) {
  std::lock_guard lock(mutex);
  auto it = ports.find(number);
  return it == ports.end() ? PortOptions{false, false, false, true} : it->second.options;
}

void Core::SetEnabled(uint32_t number, bool enabled) {
  std::lock_guard lock(mutex);
  auto it = ports.find(number);
  if (it != ports.end()) it->second.options.enabled = enabled;
}

void Core::Cycle(uint32_t number) {
  std::shared_ptr<Device> old;
  std::shared_ptr<Device> fresh;
  {
    std::lock_guard lock(mutex);
    auto it = ports.find(number);
    if (it == ports.end()) return;
    Port& port = it->second;
    old = port.device;
    port.options.enabled = true;
    fresh = std::make_shared<Device>(shared_from_this(), number, port.model, port.occupant);
    port.device = fresh;
  }
  old->MarkGone();
  fresh->model()->BusReset(fresh->NowMs());
  ReportRemoval(number);
  ReportArrival(fresh);
}

void Core::Refresh(uint32_t id) {
  std::shared_ptr<Device> old;
  uint32_t oldPort = 0;
  std::shared_ptr<Device> fresh;
  {
    std::lock_guard lock(mutex);
    auto it = occupants.find(id);
    if (closed || it == occupants.end()) return;
    Occupant& occ = it->second;
    const uint64_t now = timers.NowMs();
    std::shared_ptr<sim::UsbDeviceModel> present = occ.occupant->Present(now);
    auto current = ports.find(occ.port);
    const std::shared_ptr<sim::UsbDeviceModel> model = current == ports.end() ? nullptr : current->second.model;
    if (present != model) {
      if (current != ports.end()) {
        old = current->second.device;
        oldPort = occ.port;
        ports.erase(current);
      }
      occ.port = 0;
      if (present) {
        occ.port = nextPort++;
        fresh = std::make_shared<Device>(shared_from_this(), occ.port, present, id);
        ports[occ.port] = Port{present, PortOptions{}, fresh, id};
      }
    }
    if (occ.timer != 0) timers.Cancel(occ.timer);
    occ.timer = 0;
    const uint64_t next = occ.occupant->NextChangeMs(now);
    if (next != UINT64_MAX) {
      std::weak_ptr<Core> self = weak_from_this();
      const uint64_t wait = next > now ? next - now : 0;
      occ.timer = timers.Schedule(static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX)), [self, id] {
        if (auto core = self.lock()) core->Refresh(id);
      });
    }
  }
  if (old) {
    old->MarkGone();
    ReportRemoval(oldPort);
  }
  if (fresh) ReportArrival(fresh);
}

InProcessBackend::InProcessBackend(BackendTimers& timers) : core_(std::make_shared<Core>(timers)) {}

InProcessBackend::~InProcessBackend() {
  SetListener(nullptr);
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto& [number, port] : core_->ports) devices.push_back(port.device);
    core_->ports.clear();
    for (auto& [id, occ] : core_->occupants) {
      if (occ.timer != 0) core_->timers.Cancel(occ.timer);
    }
    core_->occupants.clear();
  }
  for (auto& device : devices) device->MarkGone();
}

void InProcessBackend::SetListener(BackendListener* listener) {
  std::lock_guard listenerLock(core_->listenerMutex);
  core_->listener = listener;
  if (listener == nullptr) return;
  std::vector<std::shared_ptr<Device>> present;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [number, port] : core_->ports) present.push_back(port.device);
  }
  for (auto& device : present) listener->OnArrival(device);
}

uint32_t InProcessBackend::Plug(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options) {
  return core_->AddPort(std::move(model), options, 0);
}

void InProcessBackend::Unplug(uint32_t number) { core_->RemovePort(number); }

void InProcessBackend::SetPortOptions(uint32_t number, PortOptions options) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->ports.find(number);
  if (it != core_->ports.end()) it->second.options = options;
}

uint32_t InProcessBackend::PlugOccupant(std::shared_ptr<sim::UsbPortOccupant> occupant) {
  uint32_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->nextOccupant++;
    core_->occupants[id] = Core::Occupant{std::move(occupant), 0, 0};
  }
  core_->Refresh(id);
  return id;
}

void InProcessBackend::Refresh(uint32_t occupant) { core_->Refresh(occupant); }

uint32_t InProcessBackend::OccupantPort(uint32_t occupant) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->occupants.find(occupant);
  return it == core_->occupants.end() ? 0 : it->second.port;
}

void InProcessBackend::UnplugOccupant(uint32_t occupant) {
  uint32_t port = 0;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->occupants.find(occupant);
    if (it == core_->occupants.end()) return;
    port = it->second.port;
    if (it->second.timer != 0) core_->timers.Cancel(it->second.timer);
    core_->occupants.erase(it);
  }
  if (port != 0) core_->RemovePort(port);
}

}  // namespace tarnoset::usb
