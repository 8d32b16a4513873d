#include "kernel/io_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/device.h"
#include "kernel/irp.h"
#include "kernel/kernel.h"
#include "kernel/pnp_manager.h"

namespace tarnoset::kernel {

namespace {

constexpr uint32_t kBufferTag = MakeTag("IoSB");
constexpr std::string_view kDevicePrefix = "\\Device\\";

}  // namespace

FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : io_(other.io_), file_(std::move(other.file_)) {
  other.io_ = nullptr;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The file held so far gets its close request before it is replaced.
    Close();
    io_ = other.io_;
    file_ = std::move(other.file_);
    other.io_ = nullptr;
  }
  return *this;
}

void FileHandle::Close() {
  if (file_ != nullptr && io_ != nullptr) io_->Close(*this);
  file_.reset();
}

NTSTATUS IoManager::OpenDevice(std::string_view path, FileHandle* handle) {
  handle->Close();
  std::shared_ptr<DeviceObject> target;
  std::string remainder;
  if (StartsWithNoCase(path, kDevicePrefix)) {
    // The search starts past the prefix: "\Device\Foo\bar" splits into the name "\Device\Foo" and
    // the remainder "\bar".
    const size_t end = path.find('\\', kDevicePrefix.size());
    const std::string_view name = path.substr(0, end);
    target = kernel_.FindNamedDevice(name);
    if (end != std::string_view::npos) remainder = std::string(path.substr(end));
  } else if (std::shared_ptr<DeviceObject> physical = kernel_.interfaces().Resolve(path, &remainder)) {
    // An interface names the physical device, but requests must enter at the top of the stack
    // attached to it.
    if (!physical->Deleted()) target = IoGetAttachedDeviceReference(physical.get());
  }
  if (target == nullptr || target->Deleted()) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto file = std::make_shared<FileObject>();
  file->device = target;
  file->node = target->NodeReference();
  file->FileName = MakeUnicode(remainder);
  // Counted before the create request goes out, and undone below if the driver refuses. The handle
  // is filled only on success, so a refused open never sends a close.
  if (file->node != nullptr) kernel_.pnp().FileOpened(file->node.get());
  const IoResult result = Send(*file, IRP_MJ_CREATE, 0, {}, {});
  if (!NT_SUCCESS(result.status)) {
    if (file->node != nullptr) kernel_.pnp().FileClosed(file->node);
    return result.status;
  }
  handle->io_ = this;
  handle->file_ = std::move(file);
  return result.status;
}

IoResult IoManager::DeviceIoControl(FileHandle& handle, uint32_t code, std::span<const uint8_t> input,
                                    std::span<uint8_t> output) {
  if (!handle.IsOpen()) return {STATUS_INVALID_PARAMETER, 0};
  return Send(*handle.file_, IRP_MJ_DEVICE_CONTROL, code, input, output);
}

IoResult IoManager::Read(FileHandle& handle, std::span<uint8_t> buffer) {
  if (!handle.IsOpen()) return {STATUS_INVALID_PARAMETER, 0};
  return Send(*handle.file_, IRP_MJ_READ, 0, {}, buffer);
}

IoResult IoManager::Write(FileHandle& handle, std::span<const uint8_t> buffer) {
  if (!handle.IsOpen()) return {STATUS_INVALID_PARAMETER, 0};
  return Send(*handle.file_, IRP_MJ_WRITE, 0, buffer, {});
}

NTSTATUS IoManager::Close(FileHandle& handle) {
  // Emptying the handle first makes a second Close return STATUS_INVALID_PARAMETER, while the
  // local reference keeps the file object alive for the request.
  std::shared_ptr<FileObject> file = std::move(handle.file_);
  handle.file_.reset();
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  const IoResult result = Send(*file, IRP_MJ_CLOSE, 0, {}, {});
  if (file->node != nullptr) kernel_.pnp().FileClosed(file->node);
  return result.status;
}

std::vector<std::string> IoManager::EnumerateInterfaces(const Guid& interfaceClass) {
  return kernel_.interfaces().Enumerate(interfaceClass);
}

PendingIo::PendingIo(Kernel& kernel) : done_(kernel, NotificationEvent, false) {}

// The request holds pointers to this object's members. The event is a notification event, so an
// earlier Wait hasn't used up its signal and this returns at once after completion.
PendingIo::~PendingIo() { KeWaitForSingleObject(done_, nullptr); }

bool PendingIo::Wait(uint32_t limitMs) {
  // Taken as a number, kWaitForever would be a limit of about 49.7 days.
  if (limitMs == kWaitForever) return KeWaitForSingleObject(done_, nullptr) == STATUS_WAIT_0;
  const int64_t limit = RelativeMs(limitMs);
  return KeWaitForSingleObject(done_, &limit) == STATUS_WAIT_0;
}

std::unique_ptr<PendingIo> IoManager::StartWrite(FileHandle& handle, std::span<const uint8_t> buffer) {
  auto pending = std::make_unique<PendingIo>(kernel_);
  if (!handle.IsOpen()) {
    pending->status_ = {STATUS_INVALID_PARAMETER, 0};
    // Nothing was sent, so the event is set here; otherwise the destructor would block forever.
    pending->done_.Set();
    return pending;
  }
  Start(*handle.file_, IRP_MJ_WRITE, 0, buffer, {}, *pending);
  return pending;
}

IoResult IoManager::Send(FileObject& file, uint8_t major, uint32_t code, std::span<const uint8_t> input,
                         std::span<uint8_t> output) {
  PendingIo pending(kernel_);
  Start(file, major, code, input, output, pending);
  pending.Wait(PendingIo::kWaitForever);
  return pending.Result();
}

void IoManager::Start(FileObject& file, uint8_t major, uint32_t code, std::span<const uint8_t> input,
                      std::span<uint8_t> output, PendingIo& pending) {
  auto fail = [&pending](NTSTATUS status) {
    pending.status_ = {status, 0};
    pending.done_.Set();
  };
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (input.size() > kMax || output.size() > kMax) return fail(STATUS_INVALID_PARAMETER);
  DeviceObject* device = file.device.get();
  Irp* irp = IoAllocateIrp(kernel_, device->StackSize);
  if (irp == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  irp->thread = CurrentApcQueue();
  irp->UserEvent = &pending.done_;
  irp->UserIosb = &pending.status_;
  const size_t size = input.size() > output.size() ? input.size() : output.size();
  const bool direct = (major == IRP_MJ_READ || major == IRP_MJ_WRITE) && (device->Flags & DO_DIRECT_IO) != 0;
  if (direct && size > 0) {
    // The caller's buffer itself: the driver reads or fills it in place.
    uint8_t* bytes = major == IRP_MJ_WRITE ? const_cast<uint8_t*>(input.data()) : output.data();
    irp->MdlAddress = IoAllocateMdl(kernel_, bytes, static_cast<uint32_t>(size));
    if (irp->MdlAddress == nullptr) {
      IoFreeIrp(irp);
      return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
  } else if (size > 0) {
    irp->SystemBuffer = static_cast<uint8_t*>(kernel_.pool().Allocate(NonPagedPool, size, kBufferTag));
    if (irp->SystemBuffer == nullptr) {
      IoFreeIrp(irp);
      return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->ownsSystemBuffer = true;
    if (!input.empty()) std::memcpy(irp->SystemBuffer, input.data(), input.size());
  }
  if (!output.empty() && !direct) {
    irp->finish = [output](Irp& finished) {
      if (NT_ERROR(finished.IoStatus.Status)) return;
      const uint64_t n = std::min<uint64_t>(finished.IoStatus.Information, output.size());
      std::memcpy(output.data(), finished.SystemBuffer, static_cast<size_t>(n));
    };
  }
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &file;
  switch (major) {
    case IRP_MJ_DEVICE_CONTROL:
      next->Parameters.DeviceIoControl.IoControlCode = code;
      next->Parameters.DeviceIoControl.InputBufferLength = static_cast<uint32_t>(input.size());
      next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<uint32_t>(output.size());
      break;
    case IRP_MJ_READ: next->Parameters.Read.Length = static_cast<uint32_t>(output.size()); break;
    case IRP_MJ_WRITE: next->Parameters.Write.Length = static_cast<uint32_t>(input.size()); break;
    default: break;
  }
  IoCallDriver(device, irp);
}

}  // namespace tarnoset::kernel
