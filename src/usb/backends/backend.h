#pragma once
// The one interface below the USB bus device (and below anything else that
// moves bytes to a USB device). Implementations: in-process (the emulator's
// models, its own target), USB/IP client, libusb. A backend knows nothing of
// the driver model: it starts transfers and reports their end through a
// callback; the bus device turns that into the driver model's events.
//
// Contract of every backend:
// - Devices are reported through the listener: OnArrival when one appears
//   (for those present when the listener is set, at once, on the setting
//   thread), OnRemoval when it goes. Calls may come from any thread, never
//   two at once; the listener must not block on bus I/O in them.
// - A transfer is started by Submit* and ends by its callback, which is
//   called exactly once: on a thread of the backend, or before Submit*
//   returns when the transfer cannot start. A backend may also offer itself
//   as the starting thread's wait helper (common/wait_helper.h) and then
//   end the transfer on that thread, while it waits in the driver model;
//   a thread that waits otherwise says so with NotWaitedHere. The buffer belongs to the
//   backend from Submit* until the callback has begun; after the callback
//   the backend never touches it again. A device that goes ends its
//   transfers with kNoDevice.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/usb_setup.h"

namespace tarnoset::usb {

// Port status bits, as the bus gives them to a function driver.
constexpr uint32_t USBD_PORT_ENABLED = 0x00000001;
constexpr uint32_t USBD_PORT_CONNECTED = 0x00000002;

using SetupPacket = tarnoset::UsbSetupPacket;

enum class TransferStatus { kCompleted, kStalled, kTimedOut, kCancelled, kNoDevice, kFailed };

const char* TransferStatusName(TransferStatus status);

struct TransferResult {
  TransferStatus status = TransferStatus::kFailed;
  uint32_t length = 0;  // bytes moved; never more than asked for
};

using TransferCallback = std::function<void(const TransferResult&)>;

// A transfer in flight.
class PendingTransfer {
 public:
  virtual ~PendingTransfer() = default;
  // Asks for the transfer's end: its callback follows with kCancelled unless
  // it had already completed. Does not block on the device; harmless after
  // the callback and when called twice.
  virtual void Cancel() = 0;
};

struct DeviceInfo {
  uint32_t port = 0;  // stable across re-enumeration of the same port
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  // The backend's own name of the device ("1-2" on a USB/IP server, "3-1.4"
  // for libusb, "port 2" in-process): for lists and messages.
  std::string busId;
};

class BackendDevice {
 public:
  virtual ~BackendDevice() = default;
  virtual DeviceInfo Info() const = 0;

  // A control transfer on the default pipe. `data` holds setup.wLength
  // bytes: the OUT data stage, or room for the IN one. `limitMs` 0: no limit
  // of its own (the caller cancels). A failure leaves the device's state as
  // the device left it; a timed-out or cancelled transfer is withdrawn.
  virtual std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                         TransferCallback done) = 0;
  // A bulk or interrupt transfer of `length` bytes on `endpoint` (bit 7:
  // IN). An IN transfer may end short; its length says how much came.
  virtual std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length,
                                                      uint32_t limitMs, TransferCallback done) = 0;
  // Port status bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED. Does not
  // block on the device.
  virtual uint32_t PortStatus() = 0;
  // A USB reset of the port; the device stays. Blocks until the reset is
  // done, a few seconds at most. False when the reset failed.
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

// Time for a backend whose answers come late by design (the in-process
// one): a bus on the driver model passes timers that run on the kernel's
// clock, so that a test moves them with a manual clock.
class BackendTimers {
 public:
  virtual ~BackendTimers() = default;
  virtual uint64_t NowMs() const = 0;
  // Calls `fire` once, on a thread of the timers, `delayMs` from now.
  // Returns an id for Cancel (never 0).
  virtual uint64_t Schedule(uint32_t delayMs, std::function<void()> fire) = 0;
  // True when the call was withdrawn before it began; false when it ran or
  // is running.
  virtual bool Cancel(uint64_t id) = 0;
};

// Starts a transfer and blocks until its callback (for callers that have no
// event loop of their own: tools, tests).
TransferResult ControlTransferSync(BackendDevice& device, const SetupPacket& setup, uint8_t* data, uint32_t limitMs);
TransferResult BulkTransferSync(BackendDevice& device, uint8_t endpoint, uint8_t* data, uint32_t length,
                                uint32_t limitMs);

}  // namespace tarnoset::usb
