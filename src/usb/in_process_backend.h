#pragma once
// The in-process backend: the emulator's device models plugged into ports
// of this process. A model's answers come late or never as it says; those
// waits run on the kernel's clock, so a test drives them with a ManualClock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/kernel.h"
#include "sim/dfu/usb_device_model.h"
#include "usb/backend.h"

namespace tarnoset::usb {

struct PortOptions {
  bool connected = true;
  bool enabled = true;
  // A port reset enables a disabled port.
  bool enableOnReset = true;
  bool resetFails = false;
};

class InProcessBackend final : public UsbBackend {
 public:
  explicit InProcessBackend(kernel::Kernel& kernel);
  ~InProcessBackend() override;
  InProcessBackend(const InProcessBackend&) = delete;
  InProcessBackend& operator=(const InProcessBackend&) = delete;

  void SetListener(BackendListener* listener) override;

  // Plugs a model into a new port (numbered from 1) and reports it.
  uint32_t Plug(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options = {});
  // Pulls the device out: its transfers in progress end with kNoDevice.
  void Unplug(uint32_t port);
  void SetPortOptions(uint32_t port, PortOptions options);

 private:
  class Device;
  struct Port {
    std::shared_ptr<sim::UsbDeviceModel> model;
    PortOptions options;
    std::shared_ptr<Device> device;
  };

  void Cycle(uint32_t port);
  PortOptions Options(uint32_t port);
  void SetEnabled(uint32_t port, bool enabled);

  kernel::Kernel& kernel_;
  std::mutex mutex_;
  std::map<uint32_t, Port> ports_;
  uint32_t nextPort_ = 1;
  std::mutex listenerMutex_;
  BackendListener* listener_ = nullptr;
};

}  // namespace tarnoset::usb
