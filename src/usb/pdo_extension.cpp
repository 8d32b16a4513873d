#include "usb/pdo_extension.h"

#include <algorithm>
#include <vector>

#include "common/little_endian.h"
#include "common/wait_helper.h"
#include "usb/usbd.h"

namespace tarnoset::usb {

using namespace kernel;

namespace {

struct Outcome {
  NTSTATUS irp;
  USBD_STATUS urb;
};

Outcome Map(TransferStatus status) {
  switch (status) {
    case TransferStatus::kCompleted: return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    case TransferStatus::kStalled: return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
    case TransferStatus::kTimedOut: return {STATUS_UNSUCCESSFUL, USBD_STATUS_TIMEOUT};
    case TransferStatus::kCancelled: return {STATUS_CANCELLED, USBD_STATUS_CANCELED};
    case TransferStatus::kNoDevice: return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
    case TransferStatus::kFailed: break;
  }
  return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
}

// Of a bulk URB's request.
const Urb& UrbOf(Irp* irp) {
  return *static_cast<const Urb*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

}  // namespace

bool IsBulkUrb(Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  return stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
         stack->Parameters.Others.Argument1 != nullptr &&
         static_cast<Urb*>(stack->Parameters.Others.Argument1)->UrbHeader.Function ==
             URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

UsbdPipeHandle PipeOf(Irp* irp) { return UrbOf(irp).UrbBulkOrInterruptTransfer.PipeHandle; }

bool IsInterfaceClassUrb(Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) return false;
  const auto* urb = static_cast<const Urb*>(stack->Parameters.Others.Argument1);
  return urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_CLASS_INTERFACE &&
         urb->UrbControlVendorClassRequest.TransferBufferLength <= 0xFFFF;
}

namespace {

SetupPacket InterfaceClassSetup(const Urb& urb) {
  const auto& r = urb.UrbControlVendorClassRequest;
  const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  const uint8_t type = static_cast<uint8_t>((in ? 0x80 : 0x00) | 0x20 | 0x01 | (r.RequestTypeReservedBits & 0x1C));
  return {type, r.Request, r.Value, r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
}

}  // namespace

PdoExtension::PdoExtension(Kernel& kernel, std::shared_ptr<BackendDevice> backendDevice, NTSTATUS start)
    : device(std::move(backendDevice)), info(device->Info()), startStatus(start) {
  cancelActive.Initialize(kernel, NotificationEvent, false);
  frameOrigin = kernel.clock().Now();
}

PdoExtension::~PdoExtension() { Shutdown(); }

void PdoExtension::Start(Kernel& kernel) {
  PsCreateSystemThread(
      kernel, [this, &kernel] { Run(kernel); }, &thread);
}

void PdoExtension::Shutdown() {
  std::deque<Irp*> left;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    left.swap(queue);
  }
  cv.notify_all();
  cancelActive.Set();
  thread.reset();
  // Out of the queue, no cancel routine can find them any more.
  for (Irp* irp : left) {
    IoSetCancelRoutine(irp, nullptr);
    Fail(irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  }
  // Bulk transfers under way end through their callbacks, which use this
  // record: wait for them.
  std::vector<std::shared_ptr<PendingTransfer>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [irp, flight] : inflight) {
      // One still being started cancels itself once it has begun.
      flight.cancel = true;
      if (flight.transfer) live.push_back(flight.transfer);
    }
  }
  for (auto& t : live) t->Cancel();
  {
    std::unique_lock lock(mutex);
    drained.wait(lock, [this] { return inflight.empty() && starting == 0; });
  }
  device.reset();
}

void PdoExtension::BeginStart(Irp* irp) {
  inflight[irp] = InFlight{};
  ++starting;
  if (IsBulkUrb(irp)) {
    ++startingOn[PipeOf(irp)];
  } else {
    // Counted as a start on no pipe (0 names none) until it is sent.
    ++startingOn[0];
    controlBusy = true;
  }
}

void PdoExtension::StartTransfer(Irp* irp) {
  Urb& urb = *static_cast<Urb*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (IsBulkUrb(irp)) {
    StartBulk(irp, urb);
  } else {
    StartControl(irp, urb);
  }
}

void PdoExtension::StartBulk(Irp* irp, Urb& urb) {
  auto& r = urb.UrbBulkOrInterruptTransfer;
  // The request (and its URB) may be gone once the transfer has begun.
  const UsbdPipeHandle handle = r.PipeHandle;
  UsbdPipeInformation pipe;
  if (!FindPipe(handle, &pipe)) {
    {
      std::lock_guard lock(mutex);
      inflight.erase(irp);
      EndStart(handle);
    }
    IoSetCancelRoutine(irp, nullptr);
    urb.UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    r.TransferBufferLength = 0;
    irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  std::shared_ptr<PendingTransfer> transfer =
      device->SubmitBulk(pipe.EndpointAddress, static_cast<uint8_t*>(r.TransferBuffer), r.TransferBufferLength, 0,
                         [this, irp](const TransferResult& result) { TransferDone(irp, result, false); });
  bool cancel = false;
  {
    std::lock_guard lock(mutex);
    EndStart(handle);
    auto it = inflight.find(irp);
    if (it == inflight.end()) return;  // already done
    it->second.transfer = transfer;
    cancel = it->second.cancel || irp->Cancel;
  }
  // Past the lock only the transfer (held here) is used.
  if (cancel && transfer) transfer->Cancel();
}

void PdoExtension::EndStart(UsbdPipeHandle pipe) {
  if (--startingOn[pipe] == 0) startingOn.erase(pipe);
  --starting;
  // Only a request queued behind this start can be waiting for it: with the
  // queue empty the bus thread sleeps on, instead of waking for nothing at
  // every transfer started on a caller's thread.
  if (!queue.empty()) cv.notify_all();
  if (starting == 0) drained.notify_all();
}

bool PdoExtension::MayTakeFront() const {
  if (controlBusy) return false;
  Irp* front = queue.front();
  if (!IsBulkUrb(front)) return starting == 0;
  return startingOn.count(PipeOf(front)) == 0;
}

bool PdoExtension::MayStartHere(Irp* irp) const {
  if (!device || active != nullptr || controlBusy) return false;
  if (IsInterfaceClassUrb(irp)) return starting == 0 && queue.empty();
  if (!IsBulkUrb(irp)) return false;
  const UsbdPipeHandle pipe = PipeOf(irp);
  if (startingOn.count(pipe) != 0) return false;
  for (Irp* queued : queue) {
    if (!IsBulkUrb(queued) || PipeOf(queued) == pipe) return false;
  }
  return true;
}

bool PdoExtension::FindPipe(UsbdPipeHandle handle, UsbdPipeInformation* pipe) {
  std::lock_guard lock(pipesMutex);
  auto it = pipes.find(handle);
  if (it == pipes.end()) return false;
  *pipe = it->second;
  return true;
}

void PdoExtension::TransferDone(Irp* irp, const TransferResult& result, bool control) {
  {
    std::lock_guard lock(mutex);
    inflight.erase(irp);
    if (control) {
      controlBusy = false;
      if (!queue.empty()) cv.notify_all();
    }
  }
  IoSetCancelRoutine(irp, nullptr);
  auto* urb = static_cast<Urb*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  const Outcome outcome = Map(result.status);
  urb->UrbHeader.Status = outcome.urb;
  (control ? urb->UrbControlVendorClassRequest.TransferBufferLength
           : urb->UrbBulkOrInterruptTransfer.TransferBufferLength) = result.length;
  irp->IoStatus.Status = outcome.irp;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  std::lock_guard lock(mutex);
  drained.notify_all();
}

void PdoExtension::StartControl(Irp* irp, Urb& urb) {
  auto& r = urb.UrbControlVendorClassRequest;
  std::shared_ptr<PendingTransfer> transfer =
      device->SubmitControl(InterfaceClassSetup(urb), static_cast<uint8_t*>(r.TransferBuffer), 0,
                            [this, irp](const TransferResult& result) { TransferDone(irp, result, true); });
  bool cancel = false;
  {
    std::lock_guard lock(mutex);
    EndStart(0);
    auto it = inflight.find(irp);
    if (it == inflight.end()) return;  // already done
    it->second.transfer = transfer;
    cancel = it->second.cancel || irp->Cancel;
  }
  if (cancel && transfer) transfer->Cancel();
}

bool PdoExtension::CancelInFlight(Irp* irp) {
  std::shared_ptr<PendingTransfer> transfer;
  {
    std::lock_guard lock(mutex);
    auto it = inflight.find(irp);
    if (it == inflight.end()) return false;
    it->second.cancel = true;
    transfer = it->second.transfer;
  }
  if (transfer) transfer->Cancel();
  return true;
}

void PdoExtension::Fail(Irp* irp, NTSTATUS status, USBD_STATUS urbStatus) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
      stack->Parameters.Others.Argument1 != nullptr) {
    auto* urb = static_cast<Urb*>(stack->Parameters.Others.Argument1);
    urb->UrbHeader.Status = urbStatus;
    // Never started: nothing moved (a caller may keep what a withdrawn
    // transfer brought).
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TransferResult PdoExtension::Control(Kernel& kernel, const SetupPacket& setup, void* data) {
  return Await(kernel, [&](TransferCallback done) {
    return device->SubmitControl(setup, static_cast<uint8_t*>(data), 0, std::move(done));
  });
}

TransferResult PdoExtension::Await(Kernel& kernel,
                                   const std::function<std::shared_ptr<PendingTransfer>(TransferCallback)>& start) {
  struct State {
    Event done;
    TransferResult result;
  };
  auto state = std::make_shared<State>();
  state->done.Initialize(kernel, NotificationEvent, false);
  std::shared_ptr<PendingTransfer> transfer = start([state](const TransferResult& r) {
    state->result = r;
    state->done.Set();
  });
  DispatcherObject* objects[] = {&state->done, &cancelActive};
  if (KeWaitForMultipleObjects(objects, WaitAny, nullptr) != STATUS_WAIT_0) {
    if (transfer) transfer->Cancel();
    KeWaitForSingleObject(state->done, nullptr);
  }
  return state->result;
}

void PdoExtension::Run(Kernel& kernel) {
  for (;;) {
    Irp* irp = nullptr;
    bool start = false;
    {
      std::unique_lock lock(mutex);
      // A transfer still being started (here or on a caller's thread) goes
      // first on its pipe.
      cv.wait(lock, [this] { return stopping || (!queue.empty() && MayTakeFront()); });
      if (stopping) return;
      irp = queue.front();
      queue.pop_front();
      start = !irp->Cancel && device && (IsBulkUrb(irp) || IsInterfaceClassUrb(irp));
      if (start) {
        BeginStart(irp);
      } else {
        active = irp;
        cancelActive.Clear();
      }
    }
    if (start) {
      // The request's sender waits for the transfer, not this thread.
      const NotWaitedHere started;
      StartTransfer(irp);
      continue;
    }
    bool cycle = false;
    const NTSTATUS status = irp->Cancel ? STATUS_CANCELLED : Process(kernel, irp, &cycle);
    {
      std::lock_guard lock(mutex);
      active = nullptr;
    }
    // The detach and re-attach are reported before the request completes, so
    // the PnP manager has them queued when the caller goes on.
    if (cycle && device) device->CyclePort();
    IoSetCancelRoutine(irp, nullptr);
    if (status == STATUS_CANCELLED) {
      Fail(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    } else {
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
  }
}

NTSTATUS PdoExtension::Process(Kernel& kernel, Irp* irp, bool* cycle) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  void* argument = stack->Parameters.Others.Argument1;
  NTSTATUS status = STATUS_SUCCESS;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      status = argument == nullptr ? STATUS_INVALID_PARAMETER : SubmitUrb(kernel, *static_cast<Urb*>(argument));
      break;
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      if (argument == nullptr) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        *static_cast<uint32_t*>(argument) = device->PortStatus();
      }
      break;
    case IOCTL_INTERNAL_USB_RESET_PORT:
      status = device->ResetPort() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) {
        std::lock_guard lock(pipesMutex);
        pipes.clear();
      }
      break;
    case IOCTL_INTERNAL_USB_CYCLE_PORT: *cycle = true; break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
  }
  return status;
}

NTSTATUS PdoExtension::SubmitUrb(Kernel& kernel, Urb& urb) {
  auto finish = [&urb](TransferResult result, uint32_t* length) {
    const Outcome outcome = Map(result.status);
    urb.UrbHeader.Status = outcome.urb;
    if (length != nullptr) *length = result.length;
    return outcome.irp;
  };
  // wLength is 16 bits: a longer request is refused with nothing moved.
  auto tooLong = [&urb](uint32_t& length) {
    if (length <= 0xFFFF) return false;
    urb.UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    length = 0;
    return true;
  };
  switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& r = urb.UrbControlDescriptorRequest;
      if (tooLong(r.TransferBufferLength)) return STATUS_INVALID_PARAMETER;
      const SetupPacket setup{0x80, 6, static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                              static_cast<uint16_t>(r.TransferBufferLength)};
      return finish(Control(kernel, setup, r.TransferBuffer), &r.TransferBufferLength);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
      auto& r = urb.UrbControlGetStatusRequest;
      if (tooLong(r.TransferBufferLength)) return STATUS_INVALID_PARAMETER;
      const uint8_t recipient = static_cast<uint8_t>(urb.UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
      const SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), 0, 0, r.Index,
                              static_cast<uint16_t>(r.TransferBufferLength)};
      return finish(Control(kernel, setup, r.TransferBuffer), &r.TransferBufferLength);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urb.UrbGetCurrentFrameNumber.FrameNumber =
          static_cast<uint32_t>((kernel.clock().Now() - frameOrigin) / kUnitsPerMs);
      urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    case URB_FUNCTION_GET_FRAME_LENGTH:
      urb.UrbGetFrameLength.FrameLength = kFullSpeedFrameLength;
      urb.UrbGetFrameLength.FrameNumber = static_cast<uint32_t>((kernel.clock().Now() - frameOrigin) / kUnitsPerMs);
      urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(kernel, urb);
    case URB_FUNCTION_CLASS_INTERFACE: {
      auto& r = urb.UrbControlVendorClassRequest;
      if (tooLong(r.TransferBufferLength)) return STATUS_INVALID_PARAMETER;
      const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      const uint8_t type = static_cast<uint8_t>((in ? 0x80 : 0x00) | 0x20 | 0x01 | (r.RequestTypeReservedBits & 0x1C));
      const SetupPacket setup{type, r.Request, r.Value, r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
      return finish(Control(kernel, setup, r.TransferBuffer), &r.TransferBufferLength);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& r = urb.UrbBulkOrInterruptTransfer;
      UsbdPipeInformation pipe;
      if (!FindPipe(r.PipeHandle, &pipe)) {
        urb.UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
        return STATUS_INVALID_PARAMETER;
      }
      const uint8_t endpoint = pipe.EndpointAddress;
      return finish(Await(kernel,
                          [&](TransferCallback done) {
                            return device->SubmitBulk(endpoint, static_cast<uint8_t*>(r.TransferBuffer),
                                                      r.TransferBufferLength, 0, std::move(done));
                          }),
                    &r.TransferBufferLength);
    }
    default: urb.UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION; return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS PdoExtension::SelectConfiguration(Kernel& kernel, Urb& urb) {
  auto& select = urb.UrbSelectConfiguration;
  {
    std::lock_guard lock(pipesMutex);
    pipes.clear();
  }
  const uint8_t* config = select.ConfigurationDescriptor;
  const uint8_t value = config == nullptr ? 0 : (select.ConfigurationDescriptorLength >= 9 ? config[5] : 0);
  if (config != nullptr && select.ConfigurationDescriptorLength < 9) {
    urb.UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  TransferResult result = Control(kernel, SetupPacket{0x00, 9, value, 0, 0}, nullptr);
  if (result.status != TransferStatus::kCompleted) {
    const Outcome outcome = Map(result.status);
    urb.UrbHeader.Status = outcome.urb;
    return outcome.irp;
  }
  select.ConfigurationHandle = 0;
  if (config == nullptr) {
    urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  const std::span<const uint8_t> bytes(config, select.ConfigurationDescriptorLength);
  for (UsbdInterfaceInformation& entry : select.Interfaces) {
    const uint8_t* d =
        USBD_ParseConfigurationDescriptorEx(bytes, nullptr, entry.InterfaceNumber, entry.AlternateSetting, -1, -1, -1);
    if (d == nullptr) {
      urb.UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
      return STATUS_INVALID_PARAMETER;
    }
    if (entry.AlternateSetting != 0) {
      result = Control(kernel, SetupPacket{0x01, 11, entry.AlternateSetting, entry.InterfaceNumber, 0}, nullptr);
      if (result.status != TransferStatus::kCompleted) {
        const Outcome outcome = Map(result.status);
        urb.UrbHeader.Status = outcome.urb;
        return outcome.irp;
      }
    }
    entry.Class = d[5];
    entry.SubClass = d[6];
    entry.Protocol = d[7];
    entry.InterfaceHandle = nextHandle++;
    // The endpoint descriptors up to the next interface descriptor.
    std::vector<UsbdPipeInformation> found;
    size_t offset = static_cast<size_t>(d - config) + d[0];
    while (offset + 2 <= bytes.size()) {
      const uint8_t length = config[offset];
      const uint8_t type = config[offset + 1];
      if (length < 2 || offset + length > bytes.size() || type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
      if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7) {
        UsbdPipeInformation pipe;
        pipe.EndpointAddress = config[offset + 2];
        pipe.PipeType = static_cast<UsbdPipeType>(config[offset + 3] & 3);
        pipe.MaximumPacketSize = LoadLe16(config + offset + 4);
        pipe.Interval = config[offset + 6];
        pipe.PipeHandle = nextHandle++;
        found.push_back(pipe);
      }
      offset += length;
    }
    entry.NumberOfPipes = static_cast<uint32_t>(std::min<size_t>(found.size(), entry.Pipes.size()));
    for (uint32_t i = 0; i < entry.NumberOfPipes; ++i) {
      found[i].MaximumTransferSize = entry.Pipes[i].MaximumTransferSize;
      entry.Pipes[i] = found[i];
      std::lock_guard lock(pipesMutex);
      pipes[found[i].PipeHandle] = found[i];
    }
  }
  select.ConfigurationHandle = nextHandle++;
  urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

}  // namespace tarnoset::usb
