/*
 * Builds URBs for a function driver and finds interface descriptors inside a raw configuration
 * descriptor. The usual path searches the configuration for interfaces, lists the descriptors
 * found, turns the list into a select-configuration URB, and later builds transfers on the pipe
 * handles kept in that URB. Nothing is sent here: the builders only fill in the header and the
 * record that goes with the function, and the caller submits the URB and keeps its buffers alive.
 * No state is kept between calls.
 */
#include "usb/usbd.h"

namespace tarnoset::usb {

namespace {

constexpr uint32_t kUsbdTag = kernel::MakeTag("USBD");

// The bytes the parser may walk.
size_t Bound(std::span<const uint8_t> configuration) {
  // The total length sits in bytes 2 and 3, so a shorter span gives a bound of 0 and the walk
  // finds nothing.
  if (configuration.size() < 4) return 0;
  const size_t total = LoadLe16(configuration.data() + 2);
  // A claimed total of 200 in a 64-byte span gives 64; a claimed 32 gives 32.
  return total < configuration.size() ? total : configuration.size();
}

// The wanted value is an int so that -1 stays distinct from 0xFF, which is a possible class byte.
bool Matches(int want, uint8_t value) { return want == -1 || want == value; }

}  // namespace

const uint8_t* USBD_ParseConfigurationDescriptorEx(std::span<const uint8_t> configuration, const uint8_t* start,
                                                   int interfaceNumber, int alternateSetting, int interfaceClass,
                                                   int interfaceSubClass, int interfaceProtocol) {
  const size_t end = Bound(configuration);
  const uint8_t* base = configuration.data();
  size_t offset = 0;
  if (start != nullptr) {
    // A start equal to the end is accepted and finds nothing, so a search can resume just past the
    // last descriptor.
    if (start < base || start > base + end) return nullptr;
    offset = static_cast<size_t>(start - base);
  }
  while (offset + 2 <= end) {
    const uint8_t length = base[offset];
    const uint8_t type = base[offset + 1];
    // A length of 0 would leave the offset where it is and loop for ever.
    if (length < 2 || offset + length > end) return nullptr;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
      const uint8_t* d = base + offset;
      if (Matches(interfaceNumber, d[2]) && Matches(alternateSetting, d[3]) && Matches(interfaceClass, d[5]) &&
          Matches(interfaceSubClass, d[6]) && Matches(interfaceProtocol, d[7])) {
        // To find the next match, the caller passes this address plus its length byte as `start`;
        // passed unchanged, it matches again.
        return d;
      }
    }
    offset += length;
  }
  return nullptr;
}

kernel::PoolPtr<Urb> USBD_CreateConfigurationRequestEx(kernel::Kernel& kernel, std::span<const uint8_t> configuration,
                                                       std::span<UsbdInterfaceListEntry> interfaces) {
  if (configuration.size() < 9) return nullptr;
  kernel::PoolPtr<Urb> urb(kernel.pool().New<Urb>(kUsbdTag));
  if (!urb) return nullptr;
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  auto& select = urb->UrbSelectConfiguration;
  // The URB points at the caller's bytes without copying them, so they must outlive the request.
  select.ConfigurationDescriptor = configuration.data();
  select.ConfigurationDescriptorLength = static_cast<uint32_t>(Bound(configuration));
  select.Interfaces.reserve(interfaces.size());
  for (const UsbdInterfaceListEntry& entry : interfaces) {
    UsbdInterfaceInformation info;
    // An entry without a descriptor still gets a default record, so that record i belongs to entry
    // i.
    if (entry.InterfaceDescriptor != nullptr) {
      const uint8_t* d = entry.InterfaceDescriptor;
      info.InterfaceNumber = d[2];
      info.AlternateSetting = d[3];
      info.NumberOfPipes = d[4];
      // One default record for each endpoint the descriptor counts; the pipe handles are still 0
      // here.
      info.Pipes.resize(d[4]);
    }
    select.Interfaces.push_back(std::move(info));
  }
  // Pointers are taken only after the last push_back, so growth of the vector cannot move their
  // targets.
  for (size_t i = 0; i < interfaces.size(); ++i) interfaces[i].Interface = &select.Interfaces[i];
  return urb;
}

void USBD_GetUSBDIVersion(UsbdVersionInformation* version) {
  version->USBDI_Version = 0x00000500;
  version->Supported_USB_Version = 0x00000200;
}

void UsbBuildGetDescriptorRequest(Urb* urb, uint8_t descriptorType, uint8_t index, uint16_t languageId, void* buffer,
                                  uint32_t bufferLength) {
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  auto& request = urb->UrbControlDescriptorRequest;
  request.TransferBuffer = buffer;
  request.TransferBufferLength = bufferLength;
  request.DescriptorType = descriptorType;
  request.Index = index;
  request.LanguageId = languageId;
}

void UsbBuildInterruptOrBulkTransferRequest(Urb* urb, UsbdPipeHandle pipe, void* buffer, uint32_t bufferLength,
                                            uint32_t transferFlags) {
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  // The braces follow the record's field order, which differs from the parameter order above.
  urb->UrbBulkOrInterruptTransfer = {pipe, transferFlags, bufferLength, buffer};
}

void UsbBuildGetStatusRequest(Urb* urb, uint16_t function, uint16_t index, void* buffer, uint32_t bufferLength) {
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = function;
  auto& request = urb->UrbControlGetStatusRequest;
  request.TransferBuffer = buffer;
  request.TransferBufferLength = bufferLength;
  request.Index = index;
}

// Sets the header alone: the frame records have no buffer or length to pass in.
void UsbBuildFrameRequest(Urb* urb, uint16_t function) {
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = function;
}

void UsbBuildVendorRequest(Urb* urb, uint16_t function, uint32_t transferFlags, uint8_t reservedBits, uint8_t request,
                           uint16_t value, uint16_t index, void* buffer, uint32_t bufferLength) {
  urb->UrbHeader.Length = sizeof(Urb);
  urb->UrbHeader.Function = function;
  auto& r = urb->UrbControlVendorClassRequest;
  r.TransferFlags = transferFlags;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferBuffer = buffer;
  r.TransferBufferLength = bufferLength;
}

}  // namespace tarnoset::usb
