#pragma once
// A USB device as the emulator models it: what it answers on its default
// pipe, and what a bus reset does to it. A backend (usb/) carries transfers
// between a bus and a model and applies the model's timing: an answer may
// come late, or never.
//
// Calls come one at a time (the backend serialises them).

#include <cstdint>
#include <span>
#include <vector>

namespace tarnoset::sim {

struct UsbSetup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

struct ControlAnswer {
  enum class Kind { kAck, kStall, kNoAnswer };
  Kind kind = Kind::kAck;
  // The answer arrives this long after the request.
  uint32_t delayMs = 0;
  // Data stage of an IN request (at most wLength bytes).
  std::vector<uint8_t> data;

  static ControlAnswer Ack(std::vector<uint8_t> bytes = {}) { return {Kind::kAck, 0, std::move(bytes)}; }
  static ControlAnswer Stall() { return {Kind::kStall, 0, {}}; }
  static ControlAnswer NoAnswer() { return {Kind::kNoAnswer, 0, {}}; }
};

class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  virtual uint16_t VendorId() const = 0;
  virtual uint16_t ProductId() const = 0;
  // Class, subclass and protocol of the first interface (for the hardware IDs
  // a bus reports).
  virtual uint8_t InterfaceClass() const = 0;
  virtual uint8_t InterfaceSubClass() const = 0;
  virtual uint8_t InterfaceProtocol() const = 0;

  // One control transfer. `out` is the host's data stage of an OUT request;
  // `nowMs` is the bus's time.
  virtual ControlAnswer Control(const UsbSetup& setup, std::span<const uint8_t> out, uint64_t nowMs) = 0;
  // A USB reset of the port (also the reset at re-enumeration).
  virtual void BusReset(uint64_t nowMs) = 0;
};

}  // namespace tarnoset::sim
