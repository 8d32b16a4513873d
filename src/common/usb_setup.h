#pragma once
// The eight bytes of a USB control request's setup stage, as the host sends
// them (wValue, wIndex and wLength little-endian on the wire). The bus side
// and the emulator's device models both speak in this one type.

#include <cstdint>

namespace tarnoset {

struct UsbSetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }

  // The wire form.
  void Store(uint8_t out[8]) const {
    out[0] = bmRequestType;
    out[1] = bRequest;
    out[2] = static_cast<uint8_t>(wValue);
    out[3] = static_cast<uint8_t>(wValue >> 8);
    out[4] = static_cast<uint8_t>(wIndex);
    out[5] = static_cast<uint8_t>(wIndex >> 8);
    out[6] = static_cast<uint8_t>(wLength);
    out[7] = static_cast<uint8_t>(wLength >> 8);
  }
  static UsbSetupPacket Load(const uint8_t in[8]) {
    return {in[0], in[1], static_cast<uint16_t>(in[2] | in[3] << 8), static_cast<uint16_t>(in[4] | in[5] << 8),
            static_cast<uint16_t>(in[6] | in[7] << 8)};
  }
};

}  // namespace tarnoset
