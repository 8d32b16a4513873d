// The second-stage device's driver: entry, one functional device object per
// device, start (select the configuration, find the two bulk pipes), the pipe
// files, removal. The pipes' transfers are bulk_read_pipe.cpp's and
// bulk_write_pipe.cpp's.

#include "driver/bulk_pipes.h"

#include <algorithm>
#include <vector>

#include "common/little_endian.h"
#include "driver/bulk_stage.h"
#include "usb/urb.h"
#include "usb/usbd.h"

namespace tarnoset::bulkpipes {

using namespace kernel;
using namespace usb;

NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The status of a bulk transfer that its request completed with.
NTSTATUS BulkStatus(NTSTATUS sent, USBD_STATUS urbStatus) {
  if (NT_SUCCESS(sent) && USBD_SUCCESS(urbStatus)) return STATUS_SUCCESS;
  if (urbStatus == USBD_STATUS_DEVICE_GONE || sent == STATUS_DEVICE_NOT_CONNECTED) return STATUS_DEVICE_NOT_CONNECTED;
  if (sent == STATUS_CANCELLED) return STATUS_CANCELLED;
  return STATUS_UNSUCCESSFUL;
}

void EndTransfer(StageExtension* ext) {
  std::lock_guard lock(ext->transfersMutex);
  if (--ext->transfers == 0) ext->transfersCv.notify_all();
}

// False (nothing counted) once the device takes no more transfers.
bool BeginTransfer(StageExtension* ext) {
  std::lock_guard lock(ext->transfersMutex);
  if (ext->IoBlocked) return false;
  ++ext->transfers;
  return true;
}

// Sends a driver-owned request carrying `urb` down; `done` ends it.
void SendUrb(DeviceObject* lower, Irp* irp, Urb* urb, IoCompletionRoutine done, void* context) {
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, done, context, true, true, true);
  IoCallDriver(lower, irp);
}

namespace {

constexpr uint8_t kVendorClass = 0xFF;
// Limit of the driver's own requests at start (descriptors, configuration).
constexpr int64_t kSetupLimitMs = 5000;

enum class Ended { kCompleted, kTimedOut, kCancelled, kRemoved };

// Sends a URB down and waits for it, for at most `limitMs` (kNoTimeLimit:
// no limit) or until `cancel` or the removal. A request that does not
// complete by itself is cancelled and waited for: it never stays behind.
Ended SubmitUrb(StageExtension* ext, Urb* urb, uint32_t limitMs, Event* cancel, NTSTATUS* status) {
  DeviceObject* lower = ext->LowerDevice;
  *status = STATUS_DEVICE_NOT_CONNECTED;
  if (lower == nullptr) return Ended::kCompleted;
  Kernel& kernel = ext->Fdo->kernel();
  Event completed(kernel, NotificationEvent, false);
  IoStatusBlock statusBlock;
  Irp* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, true,
                                           &completed, &statusBlock);
  if (irp == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return Ended::kCompleted;
  }
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  const NTSTATUS sent = IoCallDriver(lower, irp);
  if (sent != STATUS_PENDING) {
    *status = sent;
    return Ended::kCompleted;
  }
  DispatcherObject* objects[3] = {&completed, &ext->removing, cancel};
  const size_t count = cancel != nullptr ? 3 : 2;
  const int64_t limit = RelativeMs(limitMs);
  const NTSTATUS wait =
      KeWaitForMultipleObjects(std::span(objects, count), WaitAny, limitMs == kNoTimeLimit ? nullptr : &limit);
  if (wait == STATUS_WAIT_0) {
    *status = statusBlock.Status;
    return Ended::kCompleted;
  }
  IoCancelIrp(irp);
  KeWaitForSingleObject(completed, nullptr);
  *status = statusBlock.Status;
  if (wait == STATUS_WAIT_0 + 1) return Ended::kRemoved;
  if (wait == STATUS_WAIT_0 + 2) return Ended::kCancelled;
  return Ended::kTimedOut;
}

// A descriptor read of `size` bytes; the bytes read, or -1.
int64_t ReadDescriptor(StageExtension* ext, uint8_t type, std::vector<uint8_t>* bytes, uint32_t size) {
  PoolPtr<Urb> urb(ext->Fdo->kernel().pool().New<Urb>(kTag));
  if (!urb) return -1;
  bytes->assign(size, 0);
  UsbBuildGetDescriptorRequest(urb.get(), type, 0, 0, bytes->data(), size);
  NTSTATUS status;
  if (SubmitUrb(ext, urb.get(), kSetupLimitMs, nullptr, &status) != Ended::kCompleted || !NT_SUCCESS(status) ||
      !USBD_SUCCESS(urb->UrbHeader.Status)) {
    return -1;
  }
  const uint32_t got = std::min(urb->UrbControlDescriptorRequest.TransferBufferLength, size);
  bytes->resize(got);
  return got;
}

// Selects the configuration and finds the first bulk IN and bulk OUT pipes
// of the vendor interface.
NTSTATUS SelectConfiguration(StageExtension* ext) {
  std::vector<uint8_t> header;
  if (ReadDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, 9) < 9) return STATUS_UNSUCCESSFUL;
  const uint16_t total = LoadLe16(header.data() + 2);
  std::vector<uint8_t> configuration;
  if (total < 9 || ReadDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, &configuration, total) < total) {
    return STATUS_UNSUCCESSFUL;
  }
  UsbdInterfaceListEntry list[1] = {
      {USBD_ParseConfigurationDescriptorEx(configuration, nullptr, -1, -1, kVendorClass, -1, -1), nullptr}};
  if (list[0].InterfaceDescriptor == nullptr) return STATUS_NO_SUCH_DEVICE;
  PoolPtr<Urb> urb = USBD_CreateConfigurationRequestEx(ext->Fdo->kernel(), configuration, std::span(list, 1));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  if (SubmitUrb(ext, urb.get(), kSetupLimitMs, nullptr, &status) != Ended::kCompleted || !NT_SUCCESS(status) ||
      !USBD_SUCCESS(urb->UrbHeader.Status)) {
    return STATUS_UNSUCCESSFUL;
  }
  ext->pipes[kReadPipe] = 0;
  ext->pipes[kWritePipe] = 0;
  const UsbdInterfaceInformation& interface0 = *list[0].Interface;
  for (uint32_t i = 0; i < interface0.NumberOfPipes && i < interface0.Pipes.size(); ++i) {
    const UsbdPipeInformation& pipe = interface0.Pipes[i];
    if (pipe.PipeType != UsbdPipeTypeBulk) continue;
    const int which = (pipe.EndpointAddress & 0x80) != 0 ? kReadPipe : kWritePipe;
    if (ext->pipes[which] == 0) ext->pipes[which] = pipe.PipeHandle;
  }
  if (ext->pipes[kReadPipe] == 0 || ext->pipes[kWritePipe] == 0) return STATUS_DEVICE_CONFIGURATION_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS StartDevice(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  NTSTATUS status = driver::ForwardAndWait(ext, irp);
  if (NT_SUCCESS(status)) status = SelectConfiguration(ext);
  if (NT_SUCCESS(status)) {
    ext->Started = true;
    ext->IoBlocked = false;
    IoSetDeviceInterfaceState(fdo->kernel(), &ext->InterfaceLinkName, true);
  }
  return Complete(irp, status, irp->IoStatus.Information);
}

// Blocks new transfers, ends those in progress and waits for them.
void StopTransfers(StageExtension* ext) {
  std::vector<std::shared_ptr<PostedRead>> live;
  std::vector<std::shared_ptr<PostedWrite>> writes;
  {
    std::lock_guard lock(ext->transfersMutex);
    ext->IoBlocked = true;
    if (ext->readFile != nullptr) {
      std::lock_guard fileLock(ext->readFile->mutex);
      live = Outstanding(ext->readFile);
    }
    if (ext->writeFile != nullptr) writes = EndWrites(ext->writeFile, STATUS_DEVICE_NOT_CONNECTED);
  }
  ext->removing.Set();
  Cancel(live, false);
  Cancel(writes);
  std::unique_lock lock(ext->transfersMutex);
  ext->transfersCv.wait(lock, [ext] { return ext->transfers == 0; });
}

NTSTATUS RemoveDevice(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  StopTransfers(ext);
  ext->Started = false;
  return driver::DetachAndDelete(ext, irp);
}

NTSTATUS DispatchPnp(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartDevice(fdo, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A run holds the pipes open: the device is not taken from under it.
      if (ext->openFiles > 0) return Complete(irp, STATUS_UNSUCCESSFUL);
      ext->IoBlocked = true;
      return driver::PassDown(ext, irp);
    case IRP_MN_QUERY_STOP_DEVICE: ext->IoBlocked = true; return driver::PassDown(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (ext->Started) ext->IoBlocked = false;
      return driver::PassDown(ext, irp);
    case IRP_MN_STOP_DEVICE:
      StopTransfers(ext);
      ext->removing.Clear();
      ext->Started = false;
      return driver::PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return RemoveDevice(fdo, irp);
    default: return driver::PassDown(ext, irp);
  }
}

NTSTATUS DispatchPower(DeviceObject* fdo, Irp* irp) { return driver::PassPowerDown(Ext(fdo), irp); }

NTSTATUS DispatchCreate(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (ext->IoBlocked || file == nullptr) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  std::string name = Narrow(file->FileName.Buffer);
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  int pipe = kControlFile;
  if (EqualsNoCase(name, kReadPipeName)) {
    pipe = kReadPipe;
  } else if (EqualsNoCase(name, kWritePipeName)) {
    pipe = kWritePipe;
  } else if (!name.empty()) {
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  if (pipe != kControlFile && ext->pipeOpen[pipe].exchange(true)) return Complete(irp, STATUS_SHARING_VIOLATION);
  PipeFile* context = fdo->kernel().pool().New<PipeFile>(kTag);
  if (context == nullptr) {
    if (pipe != kControlFile) ext->pipeOpen[pipe] = false;
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  context->pipe = pipe;
  context->limitMs = kNoTimeLimit;
  context->cancel.Initialize(fdo->kernel(), NotificationEvent, false);
  context->idle.Initialize(fdo->kernel(), NotificationEvent, true);
  file->FsContext = context;
  ++ext->openFiles;
  if (pipe != kControlFile) {
    std::lock_guard lock(ext->transfersMutex);
    (pipe == kReadPipe ? ext->readFile : ext->writeFile) = context;
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != nullptr && file->FsContext != nullptr) {
    auto* context = static_cast<PipeFile*>(file->FsContext);
    if (context->pipe == kReadPipe) {
      {
        std::lock_guard lock(context->mutex);
        context->aborted = true;
      }
      // Nothing of the file may end after it is gone.
      Withdraw(context, true);
      std::lock_guard lock(ext->transfersMutex);
      ext->readFile = nullptr;
    }
    if (context->pipe == kWritePipe) {
      {
        std::lock_guard lock(ext->transfersMutex);
        ext->writeFile = nullptr;
      }
      {
        std::lock_guard lock(context->mutex);
        context->aborted = true;
      }
      // Nothing of the file may end after it is gone.
      Cancel(EndWrites(context, STATUS_CANCELLED));
      KeWaitForSingleObject(context->idle, nullptr);
      // The last completion may still hold the lock.
      std::lock_guard lock(context->mutex);
    }
    if (context->pipe != kControlFile) ext->pipeOpen[context->pipe] = false;
    Pool::Delete(context);
    file->FsContext = nullptr;
    --ext->openFiles;
  }
  return Complete(irp, STATUS_SUCCESS);
}

// One read: the bytes of the read pipe's bulk IN transfers.
NTSTATUS DispatchRead(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe != kReadPipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const uint32_t length = stack->Parameters.Read.Length;
  uint32_t limitMs;
  {
    std::lock_guard lock(file->mutex);
    if (file->aborted) return Complete(irp, STATUS_CANCELLED);
    if (file->busy) return Complete(irp, STATUS_DEVICE_BUSY);
    file->busy = true;
    file->cancel.Clear();
    limitMs = file->limitMs;
  }
  auto done = [file, irp](NTSTATUS status, uintptr_t bytes) {
    {
      std::lock_guard lock(file->mutex);
      file->busy = false;
    }
    return Complete(irp, status, bytes);
  };
  if (length == 0) return done(STATUS_SUCCESS, 0);
  {
    std::lock_guard lock(ext->transfersMutex);
    if (ext->IoBlocked) return done(STATUS_DEVICE_NOT_CONNECTED, 0);
    ++ext->transfers;
  }
  uint32_t moved = 0;
  const NTSTATUS status = ReadPipe(ext, file, MmGetSystemAddressForMdlSafe(irp->MdlAddress), length, limitMs, &moved);
  EndTransfer(ext);
  return done(status, moved);
}

NTSTATUS DispatchWrite(DeviceObject* fdo, Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe != kWritePipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  return WritePipe(Ext(fdo), file, irp, stack->Parameters.Write.Length);
}

NTSTATUS DispatchDeviceControl(DeviceObject* fdo, Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe == kControlFile) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const uint32_t inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PIPE_SET_TIMEOUT: {
      // A write's limit is its sender's (it waits for the write and cancels).
      if (file->pipe != kReadPipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (inputLength != 4) return Complete(irp, STATUS_INVALID_PARAMETER);
      std::lock_guard lock(file->mutex);
      file->limitMs = LoadLe32(irp->SystemBuffer);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PIPE_CANCEL:
    case IOCTL_PIPE_ABORT: {
      const bool abort = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_PIPE_ABORT;
      if (file->pipe == kWritePipe) {
        if (abort) {
          std::lock_guard lock(file->mutex);
          file->aborted = true;
        }
        Cancel(EndWrites(file, STATUS_CANCELLED));
        // As for reads: a cancel returns once nothing is under way.
        if (!abort) KeWaitForSingleObject(file->idle, nullptr);
        return Complete(irp, STATUS_SUCCESS);
      }
      {
        std::lock_guard lock(file->mutex);
        if (abort) file->aborted = true;
        if (file->busy) file->cancel.Set();
      }
      // A cancel returns with nothing left under way; an abort (another
      // thread's, at a stop) leaves the wait to the read and the close.
      Withdraw(file, !abort);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PIPE_READ_AHEAD: return Complete(irp, AnnounceAnswer(Ext(fdo), file, irp->SystemBuffer, inputLength));
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* physicalDevice) {
  DeviceObject* fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, std::make_unique<StageExtension>(), "", FILE_DEVICE_UNKNOWN, 0, false, &fdo);
  if (!NT_SUCCESS(status)) return status;
  StageExtension* ext = Ext(fdo);
  ext->Fdo = fdo;
  ext->removing.Initialize(driver->kernel(), NotificationEvent, false);
  status = driver::AttachFunctionDevice(ext, physicalDevice, kSecondStageInterfaceClass);
  if (!NT_SUCCESS(status)) return status;
  // Reads and writes use the caller's buffer (a write's bytes go to the bus
  // as they are); the pipe controls stay buffered.
  fdo->Flags |= DO_DIRECT_IO;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(DriverObject* driver, const UnicodeString&) {
  driver->DriverExtension.AddDevice = &AddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = &DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = &DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
  return STATUS_SUCCESS;
}

}  // namespace tarnoset::bulkpipes
