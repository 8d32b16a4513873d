#pragma once
// Driver objects, device objects and device stacks.
//
// A device object lives until IoDeleteDevice and the last open file that
// refers to it have both let it go; a request on a file whose device was
// deleted still reaches the device's driver, as on the system this models,
// and the driver answers it from the state it left behind.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/irp.h"
#include "kernel/ntstatus.h"
#include "kernel/strings.h"

namespace tarnoset::kernel {

class DeviceNode;
class DriverObject;
class Kernel;

// Device object flags.
constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_EXCLUSIVE = 0x00000008;
// Reads and writes reach the driver as the caller's own buffer, described by
// the request's MdlAddress (see IoManager).
constexpr uint32_t DO_DIRECT_IO = 0x00000010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;

using DriverInitialize = NTSTATUS (*)(DriverObject* driver, const UnicodeString& registryPath);
using DriverAddDevice = NTSTATUS (*)(DriverObject* driver, DeviceObject* physicalDevice);
using DriverUnload = void (*)(DriverObject* driver);

// The driver's per-device record derives from this.
class DeviceExtension {
 public:
  virtual ~DeviceExtension() = default;
};

// A driver's per-driver record (IoAllocateDriverObjectExtension) derives from
// this: what a driver keeps for itself lives here, not in globals, so two
// kernels in one process each load the driver with its own state.
class DriverObjectExtension {
 public:
  virtual ~DriverObjectExtension() = default;
};

class DeviceObject : public std::enable_shared_from_this<DeviceObject> {
 public:
  DeviceObject(Kernel& kernel, kernel::DriverObject* driver, std::unique_ptr<kernel::DeviceExtension> extension,
               std::string name, uint32_t deviceType, uint32_t characteristics);
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  Kernel& kernel() const { return kernel_; }
  kernel::DriverObject* DriverObject() const { return driver_; }
  template <class T>
  T* Extension() const {
    return static_cast<T*>(extension_.get());
  }
  const std::string& Name() const { return name_; }
  bool Deleted() const { return deleted_; }
  // The device this one is attached to (nullptr at the bottom of a stack).
  DeviceObject* LowerDevice() const;
  // The Plug and Play node of the stack this device belongs to.
  DeviceNode* Node() const;
  std::shared_ptr<DeviceNode> NodeReference() const;

  uint32_t Flags = 0;
  uint32_t DeviceType = 0;
  uint32_t Characteristics = 0;
  int StackSize = 1;
  // The device attached above this one.
  DeviceObject* AttachedDevice = nullptr;

 private:
  friend class Kernel;
  friend class PnpManager;
  friend NTSTATUS IoCreateDevice(kernel::DriverObject*, std::unique_ptr<kernel::DeviceExtension>, std::string_view,
                                 uint32_t, uint32_t, bool, DeviceObject**);
  friend void IoDeleteDevice(DeviceObject*);
  friend DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject*, DeviceObject*);
  friend void IoDetachDevice(DeviceObject*);
  friend std::shared_ptr<DeviceObject> IoGetAttachedDeviceReference(DeviceObject*);

  Kernel& kernel_;
  kernel::DriverObject* driver_;
  std::unique_ptr<kernel::DeviceExtension> extension_;
  std::string name_;
  DeviceObject* lower_ = nullptr;
  // The device below, deleted while this one was still attached to it: kept
  // until this one detaches.
  std::shared_ptr<DeviceObject> deletedLower_;
  std::shared_ptr<DeviceNode> node_;
  bool deleted_ = false;
};

class DriverObject {
 public:
  DriverObject(Kernel& kernel, std::string name);
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;

  Kernel& kernel() const { return kernel_; }

  // Every entry starts as a routine that fails the request with
  // STATUS_INVALID_DEVICE_REQUEST.
  std::array<DriverDispatch, IRP_MJ_MAXIMUM_FUNCTION + 1> MajorFunction{};
  struct {
    DriverAddDevice AddDevice = nullptr;
  } DriverExtension;
  kernel::DriverUnload DriverUnload = nullptr;
  UnicodeString DriverName;

  // The device objects of this driver not yet deleted.
  std::vector<std::shared_ptr<DeviceObject>> Devices() const;

 private:
  friend NTSTATUS IoCreateDevice(DriverObject*, std::unique_ptr<kernel::DeviceExtension>, std::string_view, uint32_t,
                                 uint32_t, bool, DeviceObject**);
  friend void IoDeleteDevice(DeviceObject*);
  friend NTSTATUS IoAllocateDriverObjectExtension(DriverObject*, const void*, std::unique_ptr<DriverObjectExtension>);
  friend DriverObjectExtension* IoGetDriverObjectExtension(DriverObject*, const void*);

  Kernel& kernel_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DeviceObject>> devices_;
  std::vector<std::pair<const void*, std::unique_ptr<DriverObjectExtension>>> extensions_;
};

// IoAllocateDriverObjectExtension: hands `extension` to `driver`, to be found
// again by `clientId` (an address of the caller's); it lives as long as the
// driver object. STATUS_OBJECT_NAME_COLLISION when `clientId` has one already.
NTSTATUS IoAllocateDriverObjectExtension(DriverObject* driver, const void* clientId,
                                         std::unique_ptr<DriverObjectExtension> extension);
// IoGetDriverObjectExtension: the record given for `clientId`, or nullptr.
DriverObjectExtension* IoGetDriverObjectExtension(DriverObject* driver, const void* clientId);

// IoCreateDevice: a device object with `extension`, named when `name` is not
// empty ("\Device\..."). STATUS_INSUFFICIENT_RESOURCES on no memory,
// STATUS_OBJECT_NAME_COLLISION for a name in use.
NTSTATUS IoCreateDevice(DriverObject* driver, std::unique_ptr<DeviceExtension> extension, std::string_view name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive, DeviceObject** device);
void IoDeleteDevice(DeviceObject* device);
// Attaches `source` on top of `target`'s stack; returns the device it now sits
// on (nullptr when `target` is gone).
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
// Detaches whatever is attached above `lower`.
void IoDetachDevice(DeviceObject* lower);
// The top of the stack that `device` belongs to.
std::shared_ptr<DeviceObject> IoGetAttachedDeviceReference(DeviceObject* device);

// The completion of an unserved major function.
NTSTATUS IoInvalidDeviceRequest(DeviceObject* device, Irp* irp);

}  // namespace tarnoset::kernel
