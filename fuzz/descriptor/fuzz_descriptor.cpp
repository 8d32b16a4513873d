// Configuration descriptors with lying lengths: the parser of the USB
// helpers, the configuration request built from what it finds, and the
// driver's DfuFindInterface must stay inside the bytes they are given.

#include <cstdio>
#include <cstdlib>
#include <span>

#include "driver/orvask.h"
#include "kernel/kernel.h"
#include "usb/usbd.h"

using namespace tarnoset;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_descriptor: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kernel::Kernel* kernelObject = new kernel::Kernel();  // lives for the whole run
  const std::span<const uint8_t> bytes(data, size);
  const uint8_t* end = data + size;

  // Every interface descriptor, one after another.
  const uint8_t* start = nullptr;
  for (int n = 0; n < 256; ++n) {
    const uint8_t* found = usb::USBD_ParseConfigurationDescriptorEx(bytes, start, -1, -1, -1, -1, -1);
    if (found == nullptr) break;
    Check(found >= data && found + 9 <= end && found[0] >= 9 && found + found[0] <= end, "interface outside");
    start = found + found[0];
  }

  const uint8_t* dfu = usb::USBD_ParseConfigurationDescriptorEx(bytes, nullptr, -1, -1, 0xFE, 0x01, -1);
  if (dfu != nullptr) {
    usb::UsbdInterfaceListEntry list[] = {{dfu, nullptr}};
    kernel::PoolPtr<usb::Urb> urb = usb::USBD_CreateConfigurationRequestEx(*kernelObject, bytes, list);
    Check(urb != nullptr && list[0].Interface != nullptr, "no configuration request");
    Check(list[0].Interface->Pipes.size() == dfu[4], "pipe count");
  }

  orvask::DfuInterface interface;
  const kernel::NTSTATUS status = orvask::DfuFindInterface(bytes, &interface);
  if (status == kernel::STATUS_SUCCESS) {
    Check(interface.transferSize <= 4096, "transfer size not capped");
    Check(size >= 4 && (data[2] | data[3] << 8) <= size, "descriptor beyond the input");
  } else {
    Check(status == orvask::kDfuInterfaceNotFound || status == kernel::STATUS_INVALID_PARAMETER, "status");
  }
  Check(kernelObject->pool().Outstanding() == 0, "pool leak");
  return 0;
}
