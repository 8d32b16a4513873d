#pragma once
// A USB device as the emulator models it: what it answers on its default
// pipe and on its bulk endpoints, and what a bus reset does to it. A backend
// (usb/) carries transfers between a bus and a model and applies the model's
// timing: an answer may come late, or never.
//
// Calls come one at a time (the backend serialises them).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/usb_setup.h"

namespace tarnoset::sim {

using UsbSetup = tarnoset::UsbSetupPacket;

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

// What a bulk endpoint does with one transfer.
struct BulkAnswer {
  enum class Kind {
    kDone,   // OUT: the bytes were taken; IN: `data` is the transfer (maybe short)
    kStall,  // the endpoint is halted
    kLater,  // IN: nothing to send yet; ask again at `retryAtNs`, or after the
             // next OUT transfer of the device (the answer may come from it)
  };
  Kind kind = Kind::kDone;
  std::vector<uint8_t> data;
  // kDone, kStall: the transfer ends this long after it was asked.
  uint32_t delayMs = 0;
  // kLater: the bus's time in ns; kNever when only an OUT transfer can bring
  // data.
  int64_t retryAtNs = kNever;

  static constexpr int64_t kNever = INT64_MAX;
  static BulkAnswer Done(std::vector<uint8_t> bytes = {}, uint32_t delay = 0) {
    return {Kind::kDone, std::move(bytes), delay, kNever};
  }
  static BulkAnswer Stall() { return {Kind::kStall, {}, 0, kNever}; }
  static BulkAnswer Later(int64_t atNs = kNever) { return {Kind::kLater, {}, 0, atNs}; }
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

  // Bulk transfers take the bus's time in ns (an answer may be ready within
  // a millisecond).
  //
  // One bulk OUT transfer to `endpoint` (bit 7 clear). `carriedAtNs`: when
  // the bus has carried the data to the device (not before `nowNs`; a paced
  // bus may still be carrying them at `nowNs`). Devices without bulk
  // endpoints stall.
  virtual BulkAnswer BulkOut(uint8_t /*endpoint*/, std::span<const uint8_t> /*data*/, int64_t /*nowNs*/,
                             int64_t /*carriedAtNs*/) {
    return BulkAnswer::Stall();
  }
  // One bulk IN transfer of at most `length` bytes from `endpoint` (bit 7 set).
  virtual BulkAnswer BulkIn(uint8_t /*endpoint*/, uint32_t /*length*/, int64_t /*nowNs*/) {
    return BulkAnswer::Stall();
  }
};

}  // namespace tarnoset::sim

namespace tarnoset::sim {

// What sits on a port when its device changes by itself: a handset whose
// boot ROM leaves the bus after 'J' and comes back as another device.
class UsbPortOccupant {
 public:
  virtual ~UsbPortOccupant() = default;
  // The device present at `nowMs` (nullptr: none); the same object for as
  // long as the same device stays.
  virtual std::shared_ptr<UsbDeviceModel> Present(uint64_t nowMs) = 0;
  // When Present may next change without a transfer (UINT64_MAX: never).
  virtual uint64_t NextChangeMs(uint64_t nowMs) = 0;
};

}  // namespace tarnoset::sim
