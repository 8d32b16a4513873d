// Orvask's USB request layer (URBs and hub port requests sent synchronously
// to the lower device with a time limit and an abort event) and its control
// interface (create, close, read, write and the device control codes).

#include <algorithm>
#include <cstring>

#include "common/dfu_protocol.h"
#include "common/little_endian.h"
#include "driver/orvask.h"
#include "driver/trace.h"
#include "usb/usbd.h"

namespace tarnoset::orvask {

using namespace kernel;
using namespace usb;

namespace {

constexpr uint32_t kWdmTag = MakeTag("Wdm ");
// Upper limit for one DFU block, applied to the download data and to the transfer size taken from
// the functional descriptor. Uploads are held to the smaller staging size as well.
constexpr uint32_t kMaxTransfer = 4096;
constexpr uint32_t kUploadStaging = 2048;

using UrbPtr = PoolPtr<Urb>;

UrbPtr NewUrb(Kernel& kernel) { return UrbPtr(kernel.pool().New<Urb>(kWdmTag)); }

// Both results have to be checked: UsbSubmitSync reports success for a request that completed in
// time, even when the transfer itself failed and only the URB header says so.
bool UrbFailed(DeviceObject* fdo, NTSTATUS status, const Urb& urb) {
  if (NT_SUCCESS(status) && USBD_SUCCESS(urb.UrbHeader.Status)) return false;
  DebugPrint(TraceOf(fdo), "status %x URB status %x", status, urb.UrbHeader.Status);
  return true;
}

// A descriptor read into a new buffer of `size` bytes.
NTSTATUS ReadDescriptor(DeviceObject* fdo, uint8_t type, uint8_t index, uint16_t languageId, uint32_t size,
                        const char* noBufferText, PoolBytes* descriptor, uint32_t* count, Urb& urb) {
  *count = 0;
  // Allocated before the URB is built, because the URB carries the buffer's address. Ownership
  // passes to the caller at the end, also when the transfer failed, so the returned status has to
  // be checked before the bytes are used.
  PoolBytes buffer = AllocateBytes(fdo->kernel(), NonPagedPool, size, kWdmTag);
  if (!buffer) {
    DebugPrintMsg(TraceOf(fdo), noBufferText);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildGetDescriptorRequest(&urb, type, index, languageId, buffer.get(), size);
  NTSTATUS status = UsbSubmitSync(fdo, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
  if (UrbFailed(fdo, status, urb)) status = STATUS_UNSUCCESSFUL;
  *count = urb.UrbControlDescriptorRequest.TransferBufferLength;
  *descriptor = std::move(buffer);
  return status;
}

}  // namespace

// Sends one request to the lower device and blocks until it has completed. argument1 is a URB for
// the submit code, a status word for the port status code and null for reset and cycle; it must
// stay valid until this returns.
NTSTATUS UsbSubmitSync(DeviceObject* fdo, void* argument1, uint32_t code) {
  DfuDeviceExtension* ext = Extension(fdo);
  Kernel& kernel = fdo->kernel();
  DeviceObject* lower = ext->LowerDevice;
  // Without a lower device there is nobody to send to, so the call ends before an IRP is built.
  if (lower == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  // The event and the status block live in this stack frame and are written when the IRP
  // completes. No path may therefore return while a pending request is outstanding.
  Event completed(kernel, NotificationEvent, false);
  IoStatusBlock statusBlock;
  ext->AbortEvent.Clear();
  Irp* irp = IoBuildDeviceIoControlRequest(code, lower, nullptr, 0, nullptr, 0, true, &completed, &statusBlock);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  // The argument travels in the next stack location, the one the lower driver will see, so it has
  // to be filled in before IoCallDriver.
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.Others.Argument2 = nullptr;
  // An abort set while no request was running must not end this one, so the event is cleared just
  // before sending. Only an abort raised from here on counts.
  ext->AbortEvent.Clear();
  const NTSTATUS sent = IoCallDriver(lower, irp);
  // Anything but pending means the lower driver has already finished, with success or an error, so
  // there is nothing to wait for or cancel.
  if (sent != STATUS_PENDING) return sent;

  // (ReadTimeout + 1) tenths of a second: 5.1 s at the default 50.
  const int64_t limit = -static_cast<int64_t>(ext->ReadTimeout.load() + 1) * 1000000;
  // The order fixes the wait results: index 0 is completion and index 1 is the abort. A timeout
  // matches neither and falls through to the last block.
  DispatcherObject* objects[] = {&completed, &ext->AbortEvent};
  const NTSTATUS wait = KeWaitForMultipleObjects(objects, WaitAny, &limit);
  if (wait == STATUS_WAIT_0) {
    // The URB's own status tells whether the transfer worked.
    return STATUS_SUCCESS;
  }
  // The request is still ours (it is freed only when this thread waits for
  // it), so it can be cancelled; it is never abandoned while the USB stack
  // holds it.
  if (wait == STATUS_WAIT_0 + 1) {
    DbgPrint(kernel, "\nAbortEvent Trigged");
    IoCancelIrp(irp);
    // Cancelling only asks for an early end, so this second wait has no time limit. Returning
    // sooner would let the lower driver complete into a dead stack frame or a freed URB.
    KeWaitForSingleObject(completed, nullptr);
    // Clears the abort once it has been served, so it ends this one request and does not linger.
    ext->AbortEvent.Clear();
    DbgPrint(kernel, "\nAbortEvent Finalized");
    return STATUS_UNSUCCESSFUL;
  }
  DbgPrint(kernel, "\nTimeOut Trigged");
  IoCancelIrp(irp);
  KeWaitForSingleObject(completed, nullptr);
  return STATUS_UNSUCCESSFUL;
}

// Reads the fixed 18-byte USB device descriptor. *count holds the length the URB reports after the
// transfer, which can be less than 18.
NTSTATUS UsbGetDeviceDescriptor(DeviceObject* fdo, PoolBytes* descriptor, uint32_t* count) {
  *count = 0;
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    DebugPrintMsg(TraceOf(fdo), "No URB memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Both allocations release themselves on an early return, so the error paths need no cleanup.
  PoolBytes buffer = AllocateBytes(fdo->kernel(), NonPagedPool, 18, kWdmTag);
  if (!buffer) {
    DebugPrintMsg(TraceOf(fdo), "No descriptor memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildGetDescriptorRequest(urb.get(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.get(), 18);
  DebugPrintMsg(TraceOf(fdo), "Getting device descriptor");
  NTSTATUS status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  // Turns a failed URB into a failed status, since callers look only at the returned value. The
  // buffer and count are still handed over below.
  if (UrbFailed(fdo, status, *urb)) status = STATUS_UNSUCCESSFUL;
  *count = urb->UrbControlDescriptorRequest.TransferBufferLength;
  *descriptor = std::move(buffer);
  return status;
}

NTSTATUS UsbGetSpecifiedDescriptor(DeviceObject* fdo, uint8_t type, uint8_t index, uint16_t languageId, uint32_t size,
                                   PoolBytes* descriptor, uint32_t* count) {
  *count = 0;
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    DebugPrintMsg(TraceOf(fdo), "No URB memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PoolBytes buffer = AllocateBytes(fdo->kernel(), NonPagedPool, size, kWdmTag);
  if (!buffer) {
    DebugPrintMsg(TraceOf(fdo), "No descriptor memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildGetDescriptorRequest(urb.get(), type, index, languageId, buffer.get(), size);
  // Width 2 prints exactly two hex digits, so type 0x22 appears as "22".
  DebugPrint(TraceOf(fdo), "Getting descriptor type %2x", type);
  NTSTATUS status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  if (UrbFailed(fdo, status, *urb)) status = STATUS_UNSUCCESSFUL;
  *count = urb->UrbControlDescriptorRequest.TransferBufferLength;
  *descriptor = std::move(buffer);
  return status;
}

// Reads in two passes because the full size is known only from the header. With a wTotalLength of
// 27, the first pass asks for 25 bytes and the second for 43; *count then tells how much really
// arrived.
NTSTATUS UsbGetConfigurationDescriptors(DeviceObject* fdo, uint8_t index, PoolBytes* descriptor, uint32_t* count) {
  *count = 0;
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    DebugPrintMsg(TraceOf(fdo), "No URB memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The 9-byte header first (16 bytes spare), for wTotalLength.
  PoolBytes basic;
  uint32_t got = 0;
  DebugPrintMsg(TraceOf(fdo), "Getting basic configuration descriptor");
  NTSTATUS status = ReadDescriptor(fdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, 9 + 16,
                                   "No initial descriptor memory", &basic, &got, *urb);
  if (!NT_SUCCESS(status)) return status;
  DebugPrint(TraceOf(fdo), "Got basic config descr.  MaxPower %d units of 2mA", basic.get()[8]);
  // wTotalLength sits at offset 2, low byte first. It has to be taken out before the reset on the
  // next line frees the header.
  const uint32_t total = LoadLe16(basic.get() + 2);
  basic.reset();
  DebugPrintMsg(TraceOf(fdo), "Getting full configuration descriptors");
  // The same URB serves both passes; ReadDescriptor rebuilds it completely before sending it
  // again.
  return ReadDescriptor(fdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, total + 16, "No full descriptors memory",
                        descriptor, count, *urb);
}

NTSTATUS UsbSelectConfiguration(DeviceObject* fdo) {
  DfuDeviceExtension* ext = Extension(fdo);
  // Cleared first, so that after any failure below the extension does not keep a handle from an
  // earlier selection.
  ext->PipeHandle = 0;
  PoolBytes descriptor;
  uint32_t count = 0;
  NTSTATUS status = UsbGetConfigurationDescriptors(fdo, 0, &descriptor, &count);
  if (!NT_SUCCESS(status)) {
    DebugPrint(TraceOf(fdo), "UsbGetConfigurationDescriptors failed %x", status);
    return status;
  }
  // Limited to the bytes received, not to the size asked for, so the parser does not walk into the
  // spare bytes.
  const std::span<const uint8_t> configuration(descriptor.get(), count);
  // Looks for class 0xFE with subclass 0x01, the USB pair for device firmware upgrade; -1 leaves
  // interface number, alternate setting and protocol open. The second entry stays empty, and only
  // the first goes into the request.
  UsbdInterfaceListEntry list[2] = {
      {USBD_ParseConfigurationDescriptorEx(configuration, nullptr, -1, -1, 0xFE, 0x01, -1), nullptr}, {}};
  if (list[0].InterfaceDescriptor == nullptr) {
    DebugPrintMsg(TraceOf(fdo), "No matching interface found");
    return STATUS_NO_SUCH_DEVICE;
  }
  PoolPtr<Urb> urb = USBD_CreateConfigurationRequestEx(fdo->kernel(), configuration, std::span(list, 1));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  DebugPrintMsg(TraceOf(fdo), "Selecting configuration");
  status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  if (UrbFailed(fdo, status, *urb)) return STATUS_UNSUCCESSFUL;
  DebugPrintMsg(TraceOf(fdo), "Select configuration worked");
  // Handles exist only after the select request has succeeded, so they are copied from the URB
  // here, before it is released at the end of the function.
  ext->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  // Reached through the list entry and read while the URB is still alive.
  const UsbdInterfaceInformation& interface0 = *list[0].Interface;
  DebugPrint(TraceOf(fdo), "interface Class %d NumberOfPipes %d", interface0.Class, interface0.NumberOfPipes);
  if (interface0.NumberOfPipes > 0) {
    const UsbdPipeInformation& pipe = interface0.Pipes[0];
    ext->PipeHandle = pipe.PipeHandle;
    DebugPrint(TraceOf(fdo), "PipeHandle = %x", pipe.PipeHandle);
    DebugPrint(TraceOf(fdo), "Pipes[0] EndpointAddress %2x Interval %dms PipeType %d MaximumTransferSize %d",
               pipe.EndpointAddress, pipe.Interval, static_cast<int>(pipe.PipeType), pipe.MaximumTransferSize);
  }
  // The boot ROM's DFU interface has no endpoints: selected, but no pipe.
  return ext->PipeHandle == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Fills three 16-bit words in the order device, interface, endpoint, at offsets 0, 2 and 4. The
// length has to be exactly 6.
NTSTATUS UsbGetStatuses(DeviceObject* fdo, uint8_t* buffer, uint32_t length) {
  if (length != 6) return STATUS_INVALID_PARAMETER;
  // Zeroed up front, so words that are never fetched read as 0 when the loop stops early with
  // success.
  std::memset(buffer, 0, 6);
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    DebugPrintMsg(TraceOf(fdo), "No URB memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  struct Step {
    uint16_t function;
    const char* text;
  };
  static constexpr Step kSteps[] = {{URB_FUNCTION_GET_STATUS_FROM_DEVICE, "Getting device status"},
                                    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, "Getting interface status"},
                                    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, "Getting endpoint status"}};
  for (size_t i = 0; i < 3; ++i) {
    // One URB is reused for the three requests and must be built anew each round, as the previous
    // transfer has changed its length and status.
    UsbBuildGetStatusRequest(urb.get(), kSteps[i].function, 0, buffer + 2 * i, 2);
    DebugPrintMsg(TraceOf(fdo), kSteps[i].text);
    const NTSTATUS status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
    if (UrbFailed(fdo, status, *urb)) return STATUS_UNSUCCESSFUL;
    // A word that did not come whole ends the chain; the rest stay 0.
    if (urb->UrbControlGetStatusRequest.TransferBufferLength != 2) break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UsbGetFrameInfo(DeviceObject* fdo, uint32_t* frameLength, uint32_t* frameNumber, uint32_t* frameAlterNumber) {
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    DebugPrintMsg(TraceOf(fdo), "No URB memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Two requests share one URB, so the frame number has to be copied out before the second build
  // overwrites it.
  UsbBuildFrameRequest(urb.get(), URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
  DebugPrintMsg(TraceOf(fdo), "Getting current frame number");
  NTSTATUS status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  if (UrbFailed(fdo, status, *urb)) return STATUS_UNSUCCESSFUL;
  *frameNumber = urb->UrbGetCurrentFrameNumber.FrameNumber;
  DebugPrint(TraceOf(fdo), "FrameNumber %d", *frameNumber);
  UsbBuildFrameRequest(urb.get(), URB_FUNCTION_GET_FRAME_LENGTH);
  DebugPrintMsg(TraceOf(fdo), "Getting frame info");
  status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  // Kept in a flag and not returned at once, so that the values are stored and traced on failure
  // too. Only the return value tells whether they mean anything.
  const bool failed = !NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status);
  *frameLength = urb->UrbGetFrameLength.FrameLength;
  *frameAlterNumber = urb->UrbGetFrameLength.FrameNumber;
  DebugPrint(TraceOf(fdo), "FrameLength %d FrameAlterNumber %d", *frameLength, *frameAlterNumber);
  return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS UsbGetPortStatus(DeviceObject* fdo, uint32_t* portStatus) {
  DebugPrintMsg(TraceOf(fdo), "Getting port status");
  *portStatus = 0;
  // The lower driver writes the port bits straight through this pointer. A caller may pass a local
  // variable because UsbSubmitSync does not return before the request has completed.
  const NTSTATUS status = UsbSubmitSync(fdo, portStatus, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
  DebugPrint(TraceOf(fdo), "Got port status %x", *portStatus);
  return status;
}

NTSTATUS UsbResetPort(DeviceObject* fdo) {
  DebugPrintMsg(TraceOf(fdo), "Resetting port");
  const NTSTATUS status = UsbSubmitSync(fdo, nullptr, IOCTL_INTERNAL_USB_RESET_PORT);
  DebugPrint(TraceOf(fdo), "Port reset %x", status);
  return status;
}

// Passes no argument and adds no trace of its own; the result of UsbSubmitSync is returned
// unchanged.
NTSTATUS UsbCyclePort(DeviceObject* fdo) { return UsbSubmitSync(fdo, nullptr, IOCTL_INTERNAL_USB_CYCLE_PORT); }

// Resets the port only when it has to. An unconnected port is an error and a connected, enabled
// one is left alone; only connected but disabled leads to a reset, followed by a second look.
NTSTATUS UsbResetDevice(DeviceObject* fdo) {
  uint32_t port = 0;
  NTSTATUS status = UsbGetPortStatus(fdo, &port);
  if (!NT_SUCCESS(status)) return status;
  if (!(port & USBD_PORT_CONNECTED)) return STATUS_NO_SUCH_DEVICE;
  if (port & USBD_PORT_ENABLED) return STATUS_SUCCESS;
  status = UsbResetPort(fdo);
  if (!NT_SUCCESS(status)) return status;
  status = UsbGetPortStatus(fdo, &port);
  if (!NT_SUCCESS(status)) return status;
  constexpr uint32_t kReady = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  // Both bits are required: a port that is enabled but lost its device, or is connected but still
  // disabled, counts as no device.
  return (port & kReady) == kReady ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Finds the DFU interface in a configuration descriptor supplied by the caller; the device is not
// asked. Malformed input and a missing interface give different results, which the functional
// descriptor code relies on.
NTSTATUS DfuFindInterface(std::span<const uint8_t> input, DfuInterface* found) {
  // wTotalLength occupies bytes 2 and 3, so four bytes are the least that can be read.
  if (input.size() < 4) return STATUS_INVALID_PARAMETER;
  const uint16_t total = LoadLe16(input.data() + 2);
  if (total > input.size()) return STATUS_INVALID_PARAMETER;
  // Bytes after the descriptor, such as the firmware data of a download, are cut off here and
  // cannot be taken for descriptors.
  const std::span<const uint8_t> configuration = input.first(total);
  const uint8_t* interface0 = USBD_ParseConfigurationDescriptorEx(configuration, nullptr, -1, -1, 0xFE, 0x01, -1);
  if (interface0 == nullptr) return kDfuInterfaceNotFound;
  // The functional descriptor follows the interface descriptor; its type is
  // not checked, but it must lie inside the configuration descriptor.
  const uint8_t* f = interface0 + interface0[0];
  // An interface descriptor at offset 9 with length 9 puts f at 18, and its nine bytes end at 27.
  // A total of 27 passes, 26 does not.
  if (f + 9 > configuration.data() + configuration.size()) return kDfuInterfaceNotFound;
  found->interfaceNumber = interface0[2];
  found->functional = DfuFunctionalInfo{f[0], f[1], f[2], LoadLe16(f + 3), LoadLe16(f + 5), LoadLe16(f + 7)};
  found->detachTimeout = found->functional.wDetachTimeOut;
  found->transferSize = std::min<uint16_t>(found->functional.wTransferSize, kMaxTransfer);
  return STATUS_SUCCESS;
}

// *length goes in as the buffer size and comes out as the bytes moved, or 0 on failure. The
// direction follows from the request code.
NTSTATUS DfuClassRequest(DeviceObject* fdo, uint8_t request, uint8_t interfaceNumber, uint16_t value, uint8_t* buffer,
                         uint32_t* length) {
  UrbPtr urb = NewUrb(fdo->kernel());
  if (!urb) {
    *length = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const bool in = DfuRequestIsIn(request);
  // With a length of 0 no buffer is attached, so callers may pass null or a pointer to the end of
  // their data.
  UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE,
                        in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request, value,
                        interfaceNumber, *length > 0 ? buffer : nullptr, *length);
  const NTSTATUS status = UsbSubmitSync(fdo, urb.get(), IOCTL_INTERNAL_USB_SUBMIT_URB);
  *length = NT_SUCCESS(status) ? urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
  return status;
}

NTSTATUS UsbCreate(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  const FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  DebugPrint(TraceOf(fdo), "Create File is %T", file != nullptr ? &file->FileName : nullptr);
  // Refused before the handle is counted. A failed create gets no matching close, so counting it
  // would leave OpenHandles too high.
  if (ext->IoBlocked) return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  ++ext->OpenHandles;
  UsbdVersionInformation version;
  USBD_GetUSBDIVersion(&version);
  DebugPrint(TraceOf(fdo), "USBDI version %x Supported version %x", version.USBDI_Version,
             version.Supported_USB_Version);
  // Every open selects the DFU configuration again; its outcome is not the open's.
  UsbSelectConfiguration(fdo);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS UsbClose(DeviceObject* fdo, Irp* irp) {
  DebugPrintMsg(TraceOf(fdo), "Close");
  // Pairs with the increment in UsbCreate, which happens only on the path that completes with
  // success.
  --Extension(fdo)->OpenHandles;
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// No data moves through read and write.
NTSTATUS UsbRead(DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_SUCCESS, 0); }
NTSTATUS UsbWrite(DeviceObject*, Irp* irp) { return CompleteIrp(irp, STATUS_SUCCESS, 0); }

namespace {

// Copies min(count, room) bytes to the output; returns the count copied.
uint32_t CopyOut(uint8_t* output, uint32_t room, const uint8_t* data, uint32_t count) {
  // A short output buffer gets the first bytes only, and the caller learns the real amount from
  // the return value: 18 bytes into room for 8 gives 8.
  const uint32_t n = std::min(count, room);
  if (n > 0) std::memmove(output, data, n);
  return n;
}

// The seven DFU codes.
NTSTATUS DfuControl(DeviceObject* fdo, uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                    uint32_t* bytes) {
  // Download and upload input starts with a 16-bit block number ahead of the configuration
  // descriptor; the other codes start with the descriptor itself.
  const bool transfer = code == IOCTL_DFU_DNLOAD || code == IOCTL_DFU_UPLOAD;
  const uint32_t offset = transfer ? 2 : 0;
  // Keeps the subspan below within the input, as an offset past the end would be undefined.
  if (inLength < offset) return STATUS_INVALID_PARAMETER;
  DfuInterface dfu;
  const std::span<const uint8_t> input(buffer, inLength);
  // No DFU interface in the caller's descriptor: nothing is sent.
  if (DfuFindInterface(input.subspan(offset), &dfu) != STATUS_SUCCESS) return STATUS_INVALID_PARAMETER;
  const uint8_t i = dfu.interfaceNumber;
  uint32_t length = 0;
  NTSTATUS status;
  switch (code) {
    // The request numbers are those of the USB DFU class: 0 detach, 1 download, 2 upload, 3 get
    // status, 4 clear status, 5 get state, 6 abort. For detach the value field carries the timeout
    // from the functional descriptor.
    case IOCTL_DFU_DETACH: return DfuClassRequest(fdo, 0, i, dfu.detachTimeout, nullptr, &length);
    case IOCTL_DFU_DNLOAD: {
      const uint16_t block = LoadLe16(buffer);
      // The descriptor's total length is at 2 + 2 = 4, and the data follows the descriptor. With a
      // 27-byte descriptor, start is 29, and an input of 1053 bytes leaves 1024 to send. start
      // cannot exceed inLength, because DfuFindInterface has already rejected a total larger than
      // the input.
      const uint32_t start = 2 + LoadLe16(buffer + 4);
      // No data left gives a request of length 0, which in DFU marks the end of a download. Data
      // above 4096 bytes is not sent, and *bytes shows how much went out.
      length = std::min(inLength - start, kMaxTransfer);
      status = DfuClassRequest(fdo, 1, i, block, buffer + start, &length);
      *bytes = length;
      return status;
    }
    case IOCTL_DFU_UPLOAD: {
      // The device is asked for its own transfer size, which may be larger than the caller's
      // output, so the data lands here first and CopyOut trims it.
      PoolBytes staging = AllocateBytes(fdo->kernel(), NonPagedPool, kUploadStaging, kWdmTag);
      if (!staging) return STATUS_INSUFFICIENT_RESOURCES;
      length = std::min<uint32_t>(dfu.transferSize, kUploadStaging);
      status = DfuClassRequest(fdo, 2, i, LoadLe16(buffer), staging.get(), &length);
      if (NT_SUCCESS(status)) *bytes = CopyOut(buffer, outLength, staging.get(), length);
      return status;
    }
    case IOCTL_DFU_GETSTATUS:
    case IOCTL_DFU_GETSTATE:
      length = outLength;
      // The answer overwrites the caller's input in the same buffer. That works because the
      // interface number was already copied out of the descriptor.
      status = DfuClassRequest(fdo, code == IOCTL_DFU_GETSTATUS ? 3 : 5, i, 0, buffer, &length);
      *bytes = std::min(length, outLength);
      return status;
    case IOCTL_DFU_CLRSTATUS: return DfuClassRequest(fdo, 4, i, 0, nullptr, &length);
    default:  // IOCTL_DFU_ABORT
      return DfuClassRequest(fdo, 6, i, 0, nullptr, &length);
  }
}

}  // namespace

// Dispatches the control codes. After LockDevice succeeds, each case has to leave through break
// and not return, so that the IRP is completed once and the device unlocked at the end.
NTSTATUS UsbDeviceControl(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  Kernel& kernel = fdo->kernel();
  if (ext->IoBlocked) {
    DbgPrint(kernel, "\n!!! STATUS_DEVICE_NOT_CONNECTED !!!");
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  // Tested after IoBlocked, so a blocked device answers not connected even if it is also going
  // away.
  if (!LockDevice(ext)) {
    DbgPrint(kernel, "\n!!! STATUS_DELETE_PENDING !!!");
    return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  }
  NTSTATUS status = STATUS_SUCCESS;
  uint32_t bytes = 0;
  const IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  const uint32_t inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const uint32_t outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
  // One buffer serves as input and output, so a case must take what it needs from the input before
  // it writes a result.
  uint8_t* buffer = irp->SystemBuffer;

  if (const char* name = NameOfControlCode(code); name != nullptr && code != IOCTL_DFU_ABORT) {
    DbgPrint(kernel, "\n%s", name);
  }
  switch (code) {
    case IOCTL_SET_READ_TIMEOUT:
      if (inLength != 1) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // The unit is a tenth of a second and 0 restores the default. A value of 25 is printed as
      // 2.5 seconds, and UsbSubmitSync then waits one tenth longer.
      ext->ReadTimeout = buffer[0] == 0 ? kDefaultReadTimeout : buffer[0];
      DbgPrint(kernel, "\nUSB timeout set to %d.%d seconds", ext->ReadTimeout / 10, ext->ReadTimeout % 10);
      break;
    case IOCTL_GET_DEVICE_DESCRIPTOR:
    case IOCTL_GET_CONFIGURATION_DESCRIPTORS: {
      PoolBytes descriptor;
      uint32_t count = 0;
      const NTSTATUS read = code == IOCTL_GET_DEVICE_DESCRIPTOR
                                ? UsbGetDeviceDescriptor(fdo, &descriptor, &count)
                                : UsbGetConfigurationDescriptors(fdo, 0, &descriptor, &count);
      // A failed read is told by the count, not the status.
      if (NT_SUCCESS(read)) bytes = CopyOut(buffer, outLength, descriptor.get(), count);
      break;
    }
    case IOCTL_GET_SPECIFIED_DESCRIPTOR: {
      if (inLength != 16) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // Unpacked into a separate value, so the fields survive when the descriptor is copied over
      // the same buffer.
      const auto request = SpecifiedDescriptorRequest::Unpack(std::span<const uint8_t, 16>(buffer, 16));
      DbgPrint(kernel, "\nType:%X Size:%04X index:%04X LangID:%04X", request.type, request.size, request.index,
               request.languageId);
      PoolBytes descriptor;
      uint32_t count = 0;
      // Type, index and language are cut to the widths of the USB request, so a type of 0x102 is
      // sent as 2. A failure leaves bytes at 0 and the status at success.
      if (NT_SUCCESS(UsbGetSpecifiedDescriptor(
              fdo, static_cast<uint8_t>(request.type), static_cast<uint8_t>(request.index),
              static_cast<uint16_t>(request.languageId), request.size, &descriptor, &count))) {
        bytes = CopyOut(buffer, outLength, descriptor.get(), count);
      }
      break;
    }
    case IOCTL_GET_STATUSES: {
      uint8_t words[6];
      // Collected in a local array, so a failure halfway puts nothing in the caller's buffer.
      if (NT_SUCCESS(UsbGetStatuses(fdo, words, sizeof words))) bytes = CopyOut(buffer, outLength, words, 6);
      break;
    }
    case IOCTL_GET_FRAME_INFO: {
      FrameInfo info;
      if (NT_SUCCESS(UsbGetFrameInfo(fdo, &info.frameLength, &info.frameNumber, &info.frameAlterNumber))) {
        const auto packed = info.Pack();
        bytes = CopyOut(buffer, outLength, packed.data(), 12);
      }
      break;
    }
    case IOCTL_RESET_PORT:
      // The hub cycles the port: the device is detached and attached again.
      status = UsbCyclePort(fdo);
      break;
    case IOCTL_RESET_DEVICE: status = UsbResetDevice(fdo); break;
    case IOCTL_GETFUNCTIONNALDESCRIPTOR: {
      DfuInterface dfu;
      status = DfuFindInterface({buffer, inLength}, &dfu);
      // Only malformed input ends without output. A descriptor without a DFU interface returns a
      // zeroed structure, with kDfuInterfaceNotFound still as the status.
      if (status == STATUS_INVALID_PARAMETER) break;
      const auto packed = status == STATUS_SUCCESS ? dfu.functional.Pack() : DfuFunctionalInfo{}.Pack();
      bytes = CopyOut(buffer, outLength, packed.data(), 10);
      break;
    }
    // Accepted without any action: it completes with success and 0 bytes.
    case IOCTL_GET_SET_CONFIGURATION: break;
    case IOCTL_DFU_DETACH:
    case IOCTL_DFU_DNLOAD:
    case IOCTL_DFU_UPLOAD:
    case IOCTL_DFU_GETSTATUS:
    case IOCTL_DFU_CLRSTATUS:
    case IOCTL_DFU_GETSTATE:
    case IOCTL_DFU_ABORT:
      status = DfuControl(fdo, code, buffer, inLength, outLength, &bytes);
      // DfuControl can fail after it has set a count, and a failed request should not report
      // output.
      if (!NT_SUCCESS(status)) bytes = 0;
      break;
    case IOCTL_ABORT_COM:
      DbgPrint(kernel, "\nIOCTL_ABORT_COM : Abort inProgress USB communication");
      // Wakes a UsbSubmitSync waiting on another thread, which then cancels its request. With none
      // waiting it has no effect, since the next submit clears the event first.
      ext->AbortEvent.Set();
      break;
    default:
      DbgPrint(kernel, "\nDFU Invalid Code %X", code);
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  DebugPrint(TraceOf(fdo), "DeviceIoControl: %d bytes written", bytes);
  // The IRP must not be touched after this line, which is why the status is returned from the
  // local variable. The lock is held until completion is done.
  CompleteIrp(irp, status, bytes);
  UnlockDevice(ext);
  return status;
}

}  // namespace tarnoset::orvask
