#pragma once
// The one interface below the USB bus driver (and below the bulk pipe link).
// Implementations: the in-process backend to the emulator's models; USB/IP
// and libusb come with the USB link.
//
// Contract of every backend:
// - Devices are reported through the listener: OnArrival when one appears
//   (for those present when the listener is set, at once, on the setting
//   thread), OnRemoval when it goes. Calls may come from any thread,
//   never two at once; the listener must not block on bus I/O in them.
// - Transfers block the calling thread until the device answers, the time
//   limit passes, the `cancel` event is signalled, or the device goes. A
//   failure leaves no transfer behind: when a call returns, the device is
//   done with the buffer. Transfers of one device are carried one at a time.

#include <cstdint>
#include <memory>

#include "kernel/dispatcher.h"

namespace tarnoset::usb {

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

enum class TransferStatus { kCompleted, kStalled, kTimedOut, kCancelled, kNoDevice, kFailed };

struct TransferResult {
  TransferStatus status = TransferStatus::kFailed;
  uint32_t length = 0;  // bytes moved
};

struct DeviceInfo {
  uint32_t port = 0;  // stable across re-enumeration of the same port
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

class BackendDevice {
 public:
  virtual ~BackendDevice() = default;
  virtual DeviceInfo Info() const = 0;

  // A control transfer on the default pipe. `data` holds wLength bytes: the
  // OUT data stage, or room for the IN one. `limitMs` 0: no limit of its own.
  virtual TransferResult ControlTransfer(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                         kernel::Event& cancel) = 0;
  // A bulk or interrupt transfer on `endpoint` (bit 7: IN).
  virtual TransferResult BulkTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                      kernel::Event& cancel) = 0;
  // Port status bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED.
  virtual uint32_t PortStatus() = 0;
  // A USB reset of the port; the device stays. False when the reset failed.
  virtual bool ResetPort() = 0;
  // Detaches and re-attaches the device: OnRemoval for this device, then
  // OnArrival with a new one on the same port. Does not block on the
  // listener's work.
  virtual void CyclePort() = 0;
};

class BackendListener {
 public:
  virtual ~BackendListener() = default;
  virtual void OnArrival(std::shared_ptr<BackendDevice> device) = 0;
  virtual void OnRemoval(uint32_t port) = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // Sets (or, with nullptr, clears) the listener. Returns once no call to
  // the old listener is in progress.
  virtual void SetListener(BackendListener* listener) = 0;
};

}  // namespace tarnoset::usb
