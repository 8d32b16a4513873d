#include "usb/in_process_backend.h"

#include <cstring>
#include <vector>

#include "usb/urb.h"

namespace tarnoset::usb {

class InProcessBackend::Device final : public BackendDevice {
 public:
  Device(InProcessBackend& backend, kernel::Kernel& kernel, uint32_t port, std::shared_ptr<sim::UsbDeviceModel> model)
      : backend_(backend), kernel_(kernel), port_(port), model_(std::move(model)) {
    gone_.Initialize(kernel_, kernel::NotificationEvent, false);
  }

  DeviceInfo Info() const override {
    return DeviceInfo{port_,
                      model_->VendorId(),
                      model_->ProductId(),
                      0x0100,
                      model_->InterfaceClass(),
                      model_->InterfaceSubClass(),
                      model_->InterfaceProtocol()};
  }

  TransferResult ControlTransfer(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                 kernel::Event& cancel) override {
    std::lock_guard lock(transferMutex_);
    if (gone_.Read()) return {TransferStatus::kNoDevice, 0};
    const bool in = (setup.bmRequestType & 0x80) != 0;
    std::span<const uint8_t> out;
    if (!in && setup.wLength > 0 && data != nullptr) out = {data, setup.wLength};
    const sim::UsbSetup request{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    const sim::ControlAnswer answer = model_->Control(request, out, NowMs());

    using Kind = sim::ControlAnswer::Kind;
    if (answer.kind == Kind::kNoAnswer) {
      const TransferStatus ended = Wait(cancel, limitMs);
      return {ended == TransferStatus::kCompleted ? TransferStatus::kTimedOut : ended, 0};
    }
    if (answer.delayMs > 0) {
      const bool late = limitMs != 0 && answer.delayMs >= limitMs;
      const TransferStatus ended = Wait(cancel, late ? limitMs : answer.delayMs);
      if (ended != TransferStatus::kCompleted) return {ended, 0};
      if (late) return {TransferStatus::kTimedOut, 0};
    }
    if (answer.kind == Kind::kStall) return {TransferStatus::kStalled, 0};
    if (!in) return {TransferStatus::kCompleted, setup.wLength};
    const size_t n = std::min<size_t>(answer.data.size(), setup.wLength);
    if (n > 0) std::memcpy(data, answer.data.data(), n);
    return {TransferStatus::kCompleted, static_cast<uint32_t>(n)};
  }

  // The emulator's models have no bulk endpoints yet (the second-stage
  // device brings them): every bulk transfer is stalled.
  TransferResult BulkTransfer(uint8_t, uint8_t*, uint32_t, uint32_t, kernel::Event&) override {
    if (gone_.Read()) return {TransferStatus::kNoDevice, 0};
    return {TransferStatus::kStalled, 0};
  }

  uint32_t PortStatus() override {
    if (gone_.Read()) return 0;
    const PortOptions options = backend_.Options(port_);
    return (options.connected ? USBD_PORT_CONNECTED : 0) | (options.enabled ? USBD_PORT_ENABLED : 0);
  }

  bool ResetPort() override {
    std::lock_guard lock(transferMutex_);
    if (gone_.Read()) return false;
    const PortOptions options = backend_.Options(port_);
    if (options.resetFails || !options.connected) return false;
    model_->BusReset(NowMs());
    if (options.enableOnReset) backend_.SetEnabled(port_, true);
    return true;
  }

  void CyclePort() override {
    if (gone_.Read()) return;
    backend_.Cycle(port_);
  }

  void MarkGone() { gone_.Set(); }
  const std::shared_ptr<sim::UsbDeviceModel>& model() const { return model_; }
  uint64_t NowMs() const { return static_cast<uint64_t>(kernel_.clock().Now() / kernel::kUnitsPerMs); }

 private:
  // Waits `ms` (0: without limit) unless unplugged or cancelled first; a
  // device that is gone counts before a cancel that came with it.
  TransferStatus Wait(kernel::Event& cancel, uint32_t ms) {
    kernel::DispatcherObject* objects[] = {&gone_, &cancel};
    const int64_t limit = kernel::RelativeMs(ms);
    const kernel::NTSTATUS status = kernel::KeWaitForMultipleObjects(objects, kernel::WaitAny, ms ? &limit : nullptr);
    if (status == kernel::STATUS_WAIT_0) return TransferStatus::kNoDevice;
    if (status == kernel::STATUS_WAIT_0 + 1) return TransferStatus::kCancelled;
    return TransferStatus::kCompleted;
  }

  InProcessBackend& backend_;
  kernel::Kernel& kernel_;
  const uint32_t port_;
  const std::shared_ptr<sim::UsbDeviceModel> model_;
  std::mutex transferMutex_;
  kernel::Event gone_;
};

InProcessBackend::InProcessBackend(kernel::Kernel& kernel) : kernel_(kernel) {}

InProcessBackend::~InProcessBackend() {
  SetListener(nullptr);
  std::lock_guard lock(mutex_);
  for (auto& [number, port] : ports_) port.device->MarkGone();
}

void InProcessBackend::SetListener(BackendListener* listener) {
  std::lock_guard listenerLock(listenerMutex_);
  listener_ = listener;
  if (listener_ == nullptr) return;
  std::vector<std::shared_ptr<Device>> present;
  {
    std::lock_guard lock(mutex_);
    for (auto& [number, port] : ports_) present.push_back(port.device);
  }
  for (auto& device : present) listener_->OnArrival(device);
}

uint32_t InProcessBackend::Plug(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options) {
  std::shared_ptr<Device> device;
  uint32_t number;
  {
    std::lock_guard lock(mutex_);
    number = nextPort_++;
    device = std::make_shared<Device>(*this, kernel_, number, model);
    ports_[number] = Port{std::move(model), options, device};
  }
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ != nullptr) listener_->OnArrival(device);
  return number;
}

void InProcessBackend::Unplug(uint32_t number) {
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(number);
    if (it == ports_.end()) return;
    it->second.device->MarkGone();
    ports_.erase(it);
  }
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ != nullptr) listener_->OnRemoval(number);
}

void InProcessBackend::SetPortOptions(uint32_t number, PortOptions options) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(number);
  if (it != ports_.end()) it->second.options = options;
}

PortOptions InProcessBackend::Options(uint32_t number) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(number);
  return it == ports_.end() ? PortOptions{false, false, false, true} : it->second.options;
}

void InProcessBackend::SetEnabled(uint32_t number, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(number);
  if (it != ports_.end()) it->second.options.enabled = enabled;
}

void InProcessBackend::Cycle(uint32_t number) {
  std::shared_ptr<Device> fresh;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(number);
    if (it == ports_.end()) return;
    Port& port = it->second;
    port.device->MarkGone();
    port.model->BusReset(port.device->NowMs());
    port.options.enabled = true;
    fresh = std::make_shared<Device>(*this, kernel_, number, port.model);
    port.device = fresh;
  }
  std::lock_guard listenerLock(listenerMutex_);
  if (listener_ == nullptr) return;
  listener_->OnRemoval(number);
  listener_->OnArrival(fresh);
}

}  // namespace tarnoset::usb
