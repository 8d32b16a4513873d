#pragma once
// The link to the RAM loader, as the target command exchanges use it. The
// serial port and the USB bulk pipes each implement it; every exchange is
// written once against this interface, with the links' differences (time
// limits, which outcomes are examined) given by Kind().
//
// All operations block the calling (worker) thread for at most their time
// limit and end early when the run is stopped.

#include <cstddef>
#include <cstdint>

namespace tarnoset {

enum class LinkKind { kSerial, kUsb };

class TargetLink {
 public:
  virtual ~TargetLink() = default;

  virtual LinkKind Kind() const = 0;

  // Sends one 64-byte command frame. Returns true when all 64 bytes were
  // written within the link's own write limit (serial: the outcome is not
  // examined by the exchanges; USB: where the exchange says so).
  virtual bool SendCommand(const uint8_t* frame64) = 0;

  // Sends `n` data bytes that follow a frame. Returns true when all were
  // written within the link's limit.
  virtual bool WriteData(const uint8_t* bytes, size_t n) = 0;

  // Reads exactly `n` bytes within `limitMs`. Returns true when all arrived;
  // false on the limit or a stop, leaving (serial) what did arrive queued.
  virtual bool ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) = 0;

  // Waits up to `limitMs` for the byte `value`. Serial: other bytes are
  // consumed and dropped. USB: one byte is read and must equal `value`.
  virtual bool WaitForByte(uint8_t value, uint32_t limitMs) = 0;

  // Empties the input direction (serial; a no-op on USB).
  virtual void PurgeInput() = 0;
};

}  // namespace tarnoset
