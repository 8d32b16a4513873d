#include "kernel/irp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/device.h"
#include "kernel/kernel.h"

namespace tarnoset::kernel {

namespace {

constexpr uint32_t kIrpTag = MakeTag("Irp ");
constexpr uint32_t kBufferTag = MakeTag("IoSB");
constexpr uint32_t kMdlTag = MakeTag("Mdl ");

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "kernel: %s\n", what);
  std::abort();
}

// The system's last step for a request it owns: status block, event, free.
void FinishSystemRequest(Irp* irp) {
  if (irp->finish) irp->finish(*irp);
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // The event pointer is read before the free, since the request is gone afterwards. Setting the
  // event comes last: a woken waiter may at once release the event and the status block, as
  // PnpManager::SendLocked does with its locals.
  Event* event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event != nullptr) event->Set();
}

}  // namespace

// The index starts one past the last location. With stackCount 3 it is 3; three IoCallDriver calls
// take it to 2, 1 and 0, and a fourth would be fatal.
Irp::Irp(Kernel& owner, int stackCount)
    : StackCount(stackCount), CurrentLocation(stackCount), Stack(static_cast<size_t>(stackCount)), kernel(&owner) {}

Irp* IoAllocateIrp(Kernel& kernel, int stackSize) {
  if (stackSize < 1 || stackSize > 32) return nullptr;
  return kernel.pool().New<Irp>(kIrpTag, kernel, stackSize);
}

void IoFreeIrp(Irp* irp) {
  if (irp == nullptr) return;
  if (irp->ownsSystemBuffer) Pool::Free(irp->SystemBuffer);
  IoFreeMdl(irp->MdlAddress);
  Pool::Delete(irp);
}

Mdl* IoAllocateMdl(Kernel& kernel, void* address, uint32_t length) {
  Mdl* mdl = kernel.pool().New<Mdl>(kMdlTag);
  if (mdl == nullptr) return nullptr;
  mdl->StartVa = static_cast<uint8_t*>(address);
  mdl->ByteCount = length;
  return mdl;
}

void IoFreeMdl(Mdl* mdl) {
  if (mdl != nullptr) Pool::Delete(mdl);
}

Irp* IoBuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, const void* input, uint32_t inputLength,
                                   void* output, uint32_t outputLength, bool internal, Event* event,
                                   IoStatusBlock* statusBlock) {
  Kernel& kernel = device->kernel();
  Irp* irp = IoAllocateIrp(kernel, device->StackSize);
  if (irp == nullptr) return nullptr;
  irp->thread = CurrentApcQueue();
  irp->UserEvent = event;
  irp->UserIosb = statusBlock;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  if ((code & 3) == METHOD_BUFFERED && (inputLength > 0 || outputLength > 0)) {
    // One buffer serves both directions, so it takes the larger length: 16 bytes in and 64 out
    // need 64.
    const uint32_t size = inputLength > outputLength ? inputLength : outputLength;
    irp->SystemBuffer = static_cast<uint8_t*>(kernel.pool().Allocate(NonPagedPool, size, kBufferTag));
    // ownsSystemBuffer is still false here, so IoFreeIrp releases the request alone.
    if (irp->SystemBuffer == nullptr) {
      IoFreeIrp(irp);
      return nullptr;
    }
    irp->ownsSystemBuffer = true;
    if (input != nullptr && inputLength > 0) std::memcpy(irp->SystemBuffer, input, inputLength);
    if (output != nullptr && outputLength > 0) {
      irp->finish = [output, outputLength](Irp& done) {
        // A warning status still copies data out; only error severity leaves the caller's buffer
        // untouched. The count is capped: Information 100 with outputLength 64 copies 64 bytes.
        if (NT_ERROR(done.IoStatus.Status)) return;
        const uint64_t n = done.IoStatus.Information < outputLength ? done.IoStatus.Information : outputLength;
        std::memcpy(output, done.SystemBuffer, static_cast<size_t>(n));
      };
    }
  } else {
    // The input is passed by pointer, not copied, so it must stay valid until the request
    // completes. A buffered code with both lengths zero also comes here.
    next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
  }
  return irp;
}

IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp) {
  if (irp->CurrentLocation >= irp->StackCount) Fatal("no current stack location");
  return &irp->Stack[static_cast<size_t>(irp->CurrentLocation)];
}

IoStackLocation* IoGetNextIrpStackLocation(Irp* irp) {
  if (irp->CurrentLocation < 1) Fatal("no more stack locations");
  return &irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)];
}

// Cancels out the decrement in the next IoCallDriver, so the lower driver gets this same location,
// with the upper driver's completion routine still in it: index 1 goes to 2, then back to 1. A
// driver that skips must not set a completion routine, as that would overwrite the upper one's.
void IoSkipCurrentIrpStackLocation(Irp* irp) { ++irp->CurrentLocation; }

void IoCopyCurrentIrpStackLocationToNext(Irp* irp) {
  const IoStackLocation& current = *IoGetCurrentIrpStackLocation(irp);
  IoStackLocation& next = *IoGetNextIrpStackLocation(irp);
  next = current;
  // The copied routine belongs to the driver above; left in place, it would run once for each
  // location. Call IoSetCompletionRoutine after the copy, not before it.
  next.CompletionRoutine = nullptr;
  next.Context = nullptr;
  next.Control = 0;
}

void IoSetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context, bool onSuccess, bool onError,
                            bool onCancel) {
  IoStackLocation& next = *IoGetNextIrpStackLocation(irp);
  next.CompletionRoutine = routine;
  next.Context = context;
  next.Control = 0;
  if (onSuccess) next.Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next.Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next.Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(Irp* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

DriverCancel IoSetCancelRoutine(Irp* irp, DriverCancel routine) {
  // The caller holds the request here, so its current location is stable;
  // IoCancelIrp, on another thread, must not read the stack.
  if (routine != nullptr && irp->CurrentLocation < irp->StackCount) {
    irp->cancelDevice = irp->Stack[static_cast<size_t>(irp->CurrentLocation)].DeviceObject;
  }
  // The exchange hands a routine to one taker only. A driver that clears its routine and gets
  // nullptr back, having set one, knows that IoCancelIrp took it first. cancelDevice is stored
  // before this, so whoever takes the routine finds its device.
  return irp->CancelRoutine.exchange(routine);
}

NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp) {
  if (irp->CurrentLocation < 1) Fatal("IoCallDriver: no more stack locations");
  --irp->CurrentLocation;
  IoStackLocation& location = irp->Stack[static_cast<size_t>(irp->CurrentLocation)];
  location.DeviceObject = device;
  // A major function above 0x1B would index past the driver's table, so it goes to the default
  // handler. Once dispatch runs, the request may already be completed and freed; nothing here
  // reads it afterwards.
  DriverDispatch dispatch = location.MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                ? device->DriverObject()->MajorFunction[location.MajorFunction]
                                : &IoInvalidDeviceRequest;
  return dispatch(device, irp);
}

void IoCompleteRequest(Irp* irp, int) {
  if (irp->IoStatus.Status == STATUS_PENDING) Fatal("request completed with STATUS_PENDING");
  while (irp->CurrentLocation < irp->StackCount) {
    IoStackLocation& location = irp->Stack[static_cast<size_t>(irp->CurrentLocation)];
    // Step up before calling the routine, so that it sees its own driver's location as current,
    // and so that a later IoCompleteRequest resumes above this one.
    ++irp->CurrentLocation;
    irp->PendingReturned = (location.Control & SL_PENDING_RETURNED) != 0;
    const NTSTATUS status = irp->IoStatus.Status;
    // Warnings are negative, so they count as errors here. A cancelled request can match the
    // cancel bit whatever its final status.
    const bool invoke = (NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_SUCCESS)) ||
                        (!NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_ERROR)) ||
                        (irp->Cancel && (location.Control & SL_INVOKE_ON_CANCEL));
    IoCompletionRoutine routine = invoke ? location.CompletionRoutine : nullptr;
    void* context = location.Context;
    location.CompletionRoutine = nullptr;
    location.Context = nullptr;
    location.Control = 0;
    if (routine != nullptr) {
      DeviceObject* upper = irp->CurrentLocation < irp->StackCount
                                ? irp->Stack[static_cast<size_t>(irp->CurrentLocation)].DeviceObject
                                : nullptr;
      // The routine now owns the request and may have freed it, so return without touching it.
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation < irp->StackCount) {
      // With no routine to run, the pending mark is carried up here. A routine that does run has
      // to pass it on with IoMarkIrpPending.
      irp->Stack[static_cast<size_t>(irp->CurrentLocation)].Control |= SL_PENDING_RETURNED;
    }
  }
  if (!irp->thread) {
    // A driver-owned request that no completion routine claimed.
    IoFreeIrp(irp);
    return;
  }
  if (irp->thread == CurrentApcQueue()) {
    FinishSystemRequest(irp);
  } else {
    // This copy keeps the queue alive even if the issuing thread frees the request, and its
    // reference, before QueueApc returns.
    std::shared_ptr<ApcQueue> thread = irp->thread;
    irp->kernel->dispatcher().QueueApc(thread, [irp] { FinishSystemRequest(irp); });
  }
}

bool IoCancelIrp(Irp* irp) {
  // Cancel is set before the routine is taken. A driver that installs its routine and then tests
  // Cancel therefore either sees the flag or has its routine called.
  irp->Cancel = true;
  DriverCancel routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) return false;
  routine(irp->cancelDevice.load(), irp);
  return true;
}

// Does nothing: PoCallDriver forwards a power request at once, so none is waiting to be started.
void PoStartNextPowerIrp(Irp*) {}

NTSTATUS PoCallDriver(DeviceObject* device, Irp* irp) { return IoCallDriver(device, irp); }

}  // namespace tarnoset::kernel
