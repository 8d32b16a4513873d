#pragma once
// The link to the RAM loader, as the target command exchanges use it. The
// serial port and the USB bulk pipes each implement it; every exchange is
// written once against this interface, with the links' differences (time
// limits, which outcomes are examined, purging, USB's 64 KB pieces) taken
// from Kind() as data (see target_protocol.h).
//
// Every operation returns a link code: kLinkDone (0) when it completed, any
// other value when it did not. The USB link passes its transfer result
// unchanged (1 not completed, -1 no handle, -2 failed), because the USB
// messages show it; the serial link returns kLinkNotDone or kLinkClosed.
//
// All operations run on the run's worker thread, block it for at most their
// time limit and end early when the run is stopped (the serial link at once,
// through the stop wake-up). A failed read leaves nothing half-done behind:
// the serial link keeps what did arrive queued; the USB link cancels the
// transfer before it returns.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnoset {

enum class LinkKind { kSerial, kUsb };

inline constexpr int32_t kLinkDone = 0;
inline constexpr int32_t kLinkNotDone = 1;  // time limit passed, or stopped
inline constexpr int32_t kLinkClosed = -1;  // no open device

inline constexpr size_t kFrameSize = 64;
using FrameBytes = std::array<uint8_t, kFrameSize>;

class TargetLink {
 public:
  virtual ~TargetLink() = default;

  virtual LinkKind Kind() const = 0;

  // Sends one 64-byte command frame within the link's own write limit
  // (serial: long enough for 64 bytes at the current speed, at least
  // 2000 ms; USB: 3000 ms).
  virtual int32_t SendCommand(const FrameBytes& frame) = 0;

  // Sends `n` data bytes that follow a frame, in one write (serial: limit
  // scaled to the bytes at the current speed, at least 5000 ms; USB:
  // 3000 ms, so USB callers pass at most 65536 bytes at a time).
  virtual int32_t WriteData(const uint8_t* bytes, size_t n) = 0;

  // Reads exactly `n` bytes within `limitMs`. Never returns part of them:
  // on failure the serial link leaves what arrived queued.
  virtual int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) = 0;

  // Waits up to `limitMs` for the byte `value`. Serial: other bytes are
  // consumed and dropped while waiting. USB: one byte is read and must
  // equal `value`.
  virtual int32_t WaitForByte(uint8_t value, uint32_t limitMs) = 0;

  // Empties the input direction (serial; nothing on USB).
  virtual void PurgeInput() = 0;
};

}  // namespace tarnoset
