// The USB/IP client's reply parsing with arbitrary bytes: the device list,
// the import reply, and a stream of RET_SUBMIT / RET_UNLINK replies read
// into buffers of exactly the size each transfer asked for (a read past one
// is AddressSanitizer's to see).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/backends/usbip/usbip_wire.h"

using namespace tarnoset::usb::usbip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  BufferSource in(data + 1, size - 1);
  std::string error;
  if (mode == 0) {
    std::vector<ExportedDevice> devices;
    if (ReadDevlistReply(in, devices, error)) {
      for (const ExportedDevice& d : devices) {
        if (d.interfaces.size() != d.numInterfaces || d.busId.size() >= kBusIdBytes) __builtin_trap();
      }
    }
    return 0;
  }
  if (mode == 1) {
    ExportedDevice device;
    ReadImportReply(in, device, error);
    return 0;
  }
  // A transfer of up to 64 KiB in either direction per reply; its buffer
  // is exactly that long.
  for (int i = 0; i < 64; ++i) {
    uint8_t shape[3];
    if (!in.Read(shape, sizeof shape)) return 0;
    const uint32_t direction = shape[0] & 1;
    const uint32_t asked = static_cast<uint32_t>(shape[1] << 8 | shape[2]);
    RetHeader header;
    if (!ReadRetHeader(in, header, error)) return 0;
    if (header.command == USBIP_RET_UNLINK) continue;
    uint32_t bytes = 0;
    if (!RetSubmitDataBytes(header, direction, asked, bytes, error)) return 0;
    if (bytes > asked) __builtin_trap();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[asked == 0 ? 1 : asked]);
    if (!in.Read(buffer.get(), bytes)) return 0;
  }
  return 0;
}
