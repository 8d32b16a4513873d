#pragma once
// The helpers a USB function driver links with: building URBs, parsing a
// configuration descriptor, the configuration request.
//
// The parser never reads outside the bytes it is given: it walks at most
// min(wTotalLength, the size of `configuration`) bytes, stops at a descriptor
// whose bLength is below 2 or that runs past the end, and returns only
// interface descriptors of at least 9 bytes that lie wholly inside.

#include <cstdint>
#include <span>

#include "common/little_endian.h"
#include "kernel/kernel.h"
#include "usb/urb.h"

namespace tarnoset::usb {

struct UsbdInterfaceListEntry {
  const uint8_t* InterfaceDescriptor = nullptr;
  UsbdInterfaceInformation* Interface = nullptr;
};

// -1 for a field means any value. `start` (inside `configuration`, or
// nullptr for its beginning) is where the search begins.
const uint8_t* USBD_ParseConfigurationDescriptorEx(std::span<const uint8_t> configuration, const uint8_t* start,
                                                   int interfaceNumber, int alternateSetting, int interfaceClass,
                                                   int interfaceSubClass, int interfaceProtocol);

// A select-configuration URB for the listed interfaces, from pool; each
// entry's Interface then points into the URB. nullptr on no memory or when
// the configuration is shorter than its 9-byte header.
kernel::PoolPtr<Urb> USBD_CreateConfigurationRequestEx(kernel::Kernel& kernel, std::span<const uint8_t> configuration,
                                                       std::span<UsbdInterfaceListEntry> interfaces);

void USBD_GetUSBDIVersion(UsbdVersionInformation* version);

void UsbBuildGetDescriptorRequest(Urb* urb, uint8_t descriptorType, uint8_t index, uint16_t languageId, void* buffer,
                                  uint32_t bufferLength);
void UsbBuildGetStatusRequest(Urb* urb, uint16_t function, uint16_t index, void* buffer, uint32_t bufferLength);
void UsbBuildFrameRequest(Urb* urb, uint16_t function);
// A bulk or interrupt transfer on `pipe` (direction and short-transfer
// flags in `transferFlags`).
void UsbBuildInterruptOrBulkTransferRequest(Urb* urb, UsbdPipeHandle pipe, void* buffer, uint32_t bufferLength,
                                            uint32_t transferFlags);
// A vendor or class request (`function` URB_FUNCTION_CLASS_INTERFACE, ...).
void UsbBuildVendorRequest(Urb* urb, uint16_t function, uint32_t transferFlags, uint8_t reservedBits, uint8_t request,
                           uint16_t value, uint16_t index, void* buffer, uint32_t bufferLength);

}  // namespace tarnoset::usb
