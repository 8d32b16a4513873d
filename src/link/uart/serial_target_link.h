#pragma once
// The serial side of TargetLink: the loader's commands over SerialPort. The
// frame goes out with the port's own write wait (at least 2000 ms), data with
// a limit for its bytes at the current speed (at least 5000 ms); the
// exchanges do not examine either outcome on this link. The frame starts an
// exchange, so the port looks at its line errors there and only there.

#include "link/target_link.h"
#include "link/uart/serial_port.h"

namespace tarnoset {

class SerialTargetLink final : public TargetLink {
 public:
  explicit SerialTargetLink(SerialPort& port) : port_(port) {}

  LinkKind Kind() const override { return LinkKind::kSerial; }

  int32_t SendCommand(const FrameBytes& frame) override {
    if (!port_.IsOpen()) return kLinkClosed;
    return port_.SerialWrite(frame.data(), frame.size()) ? kLinkDone : kLinkNotDone;
  }
  int32_t WriteData(const uint8_t* bytes, size_t n) override {
    if (!port_.IsOpen()) return kLinkClosed;
    return port_.SerialWriteMore(bytes, n, port_.Timeouts().writeTotalConstant) ? kLinkDone : kLinkNotDone;
  }
  int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) override {
    if (!port_.IsOpen()) return kLinkClosed;
    return port_.ReadExact(buffer, n, limitMs) == 1 ? kLinkDone : kLinkNotDone;
  }
  int32_t WaitForByte(uint8_t value, uint32_t limitMs) override {
    if (!port_.IsOpen()) return kLinkClosed;
    return port_.WaitForByte(value, limitMs) == 1 ? kLinkDone : kLinkNotDone;
  }
  void PurgeInput() override { port_.PurgeInput(); }

 private:
  SerialPort& port_;
};

}  // namespace tarnoset
