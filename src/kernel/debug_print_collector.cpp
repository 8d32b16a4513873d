/*
 * Implements a named device that appends the data of write requests to a host file. Installing it
 * opens the file, creates a driver object with create, close and write handlers, and hands the
 * file to the device's extension. The file therefore lives as long as the device object, which an
 * open handle can keep alive after removal.
 */
#include "kernel/debug_print_collector.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kernel/kernel.h"

namespace tarnoset::kernel {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class CollectorExtension : public DeviceExtension {
 public:
  // Held over write and flush together, so records from concurrent writers don't mix.
  std::mutex mutex;
  std::unique_ptr<std::FILE, FileCloser> file;
};

void Complete(Irp* irp, NTSTATUS status, uintptr_t information) {
  // The status block is filled in first because the request may no longer be touched once it is
  // completed.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS CollectorCreateClose(DeviceObject*, Irp* irp) {
  Complete(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

NTSTATUS CollectorWrite(DeviceObject* device, Irp* irp) {
  auto* extension = device->Extension<CollectorExtension>();
  const uint32_t length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  {
    std::lock_guard lock(extension->mutex);
    if (length > 0 && irp->SystemBuffer != nullptr) {
      std::fwrite(irp->SystemBuffer, 1, length, extension->file.get());
      std::fflush(extension->file.get());
    }
  }
  Complete(irp, STATUS_SUCCESS, length);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS InstallDebugPrintCollector(Kernel& kernel, const std::string& path) {
  auto extension = std::make_unique<CollectorExtension>();
  extension->file.reset(std::fopen(path.c_str(), "ab"));
  // Tested before any kernel object is created, so a bad path leaves no driver or device behind.
  if (!extension->file) return STATUS_OBJECT_NAME_NOT_FOUND;
  DriverObject* driver = kernel.CreateDriverObject("\\Driver\\ZELDebugPrint");
  driver->MajorFunction[IRP_MJ_CREATE] = &CollectorCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = &CollectorCreateClose;
  driver->MajorFunction[IRP_MJ_WRITE] = &CollectorWrite;
  DeviceObject* device = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, std::move(extension), kDebugPrintCollectorName, FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  // Buffered I/O is what makes the data arrive in SystemBuffer, where CollectorWrite looks for it.
  device->Flags = (device->Flags | DO_BUFFERED_IO) & ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void RemoveDebugPrintCollector(Kernel& kernel) {
  // This reference keeps the device alive until IoDeleteDevice has returned.
  if (std::shared_ptr<DeviceObject> device = kernel.FindNamedDevice(kDebugPrintCollectorName)) {
    IoDeleteDevice(device.get());
  }
}

NTSTATUS InstallDebugPrintCollectorFromEnvironment(Kernel& kernel) {
  const char* path = std::getenv(kTraceFileVariable);
  if (path == nullptr || *path == '\0') return STATUS_SUCCESS;
  return InstallDebugPrintCollector(kernel, path);
}

}  // namespace tarnoset::kernel
