#pragma once
// The in-process backend: the emulator's device models plugged into ports
// of this process. A model's answers come late or never as it says; those
// waits run on the timers the backend is given (a bus on the driver model
// gives timers on the kernel's clock, so a test drives them with a
// ManualClock).
//
// A port may also hold an occupant whose device changes by itself (the USB
// handset: its boot ROM leaves the bus after 'J', the second stage comes
// later): each change is reported as a removal and an arrival on a new port.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sim/dfu/usb_device_model.h"
#include "usb/backends/backend.h"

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
  explicit InProcessBackend(BackendTimers& timers);
  // Every device goes (transfers end with kNoDevice); no report follows.
  ~InProcessBackend() override;
  InProcessBackend(const InProcessBackend&) = delete;
  InProcessBackend& operator=(const InProcessBackend&) = delete;

  void SetListener(BackendListener* listener) override;

  // Plugs a model into a new port (numbered from 1) and reports it.
  uint32_t Plug(std::shared_ptr<sim::UsbDeviceModel> model, PortOptions options = {});
  // Pulls the device out: its transfers in progress end with kNoDevice.
  void Unplug(uint32_t port);
  void SetPortOptions(uint32_t port, PortOptions options);

  // Plugs an occupant; its present device (if any) is reported at once.
  // Returns the occupant's id.
  uint32_t PlugOccupant(std::shared_ptr<sim::UsbPortOccupant> occupant);
  // Looks at the occupant again (after a test changed it: a power cycle).
  void Refresh(uint32_t occupant);
  // The port of the occupant's present device, 0 when none.
  uint32_t OccupantPort(uint32_t occupant);
  // Removes the occupant and its device.
  void UnplugOccupant(uint32_t occupant);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarnoset::usb
