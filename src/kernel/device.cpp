#include "kernel/device.h"

#include <algorithm>

#include "kernel/kernel.h"

namespace tarnoset::kernel {

namespace {
constexpr uint32_t kDeviceTag = MakeTag("Devi");
}

DeviceObject::DeviceObject(Kernel& kernel, kernel::DriverObject* driver,
                           std::unique_ptr<kernel::DeviceExtension> extension, std::string name, uint32_t deviceType,
                           uint32_t characteristics)
    : DeviceType(deviceType),
      Characteristics(characteristics),
      kernel_(kernel),
      driver_(driver),
      extension_(std::move(extension)),
      name_(std::move(name)) {}

// The lock covers just the read of the link; the returned pointer holds no reference to the
// device.
DeviceObject* DeviceObject::LowerDevice() const {
  std::lock_guard lock(kernel_.stackMutex());
  return lower_;
}

DeviceNode* DeviceObject::Node() const {
  std::lock_guard lock(kernel_.stackMutex());
  return node_.get();
}

// Unlike Node(), the result keeps the node alive after the lock is released.
std::shared_ptr<DeviceNode> DeviceObject::NodeReference() const {
  std::lock_guard lock(kernel_.stackMutex());
  return node_;
}

DriverObject::DriverObject(Kernel& kernel, std::string name) : kernel_(kernel) {
  DriverName = MakeUnicode(name);
  // Filling the table means that a request for a function the driver doesn't serve is completed
  // with an error instead of calling a null pointer.
  MajorFunction.fill(&IoInvalidDeviceRequest);
}

// Returns a copy, so a caller can delete devices while walking it: IoDeleteDevice takes the same
// mutex and changes the list.
std::vector<std::shared_ptr<DeviceObject>> DriverObject::Devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

NTSTATUS IoAllocateDriverObjectExtension(DriverObject* driver, const void* clientId,
                                         std::unique_ptr<DriverObjectExtension> extension) {
  std::lock_guard lock(driver->mutex_);
  for (const auto& entry : driver->extensions_) {
    // Ids are compared as addresses. On a collision the extension passed in is destroyed on return
    // and the earlier one stays.
    if (entry.first == clientId) return STATUS_OBJECT_NAME_COLLISION;
  }
  driver->extensions_.emplace_back(clientId, std::move(extension));
  return STATUS_SUCCESS;
}

DriverObjectExtension* IoGetDriverObjectExtension(DriverObject* driver, const void* clientId) {
  std::lock_guard lock(driver->mutex_);
  for (const auto& entry : driver->extensions_) {
    // The pointer stays valid when more extensions are added, since the list moves the owning
    // pointers and not the records.
    if (entry.first == clientId) return entry.second.get();
  }
  return nullptr;
}

NTSTATUS IoCreateDevice(DriverObject* driver, std::unique_ptr<DeviceExtension> extension, std::string_view name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive, DeviceObject** device) {
  *device = nullptr;
  Kernel& kernel = driver->kernel();
  if (!name.empty() && kernel.FindNamedDevice(name)) return STATUS_OBJECT_NAME_COLLISION;
  DeviceObject* object = kernel.pool().New<DeviceObject>(kDeviceTag, kernel, driver, std::move(extension),
                                                         std::string(name), deviceType, characteristics);
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Shared ownership starts here, which shared_from_this() relies on later. The pointer given to
  // the caller is not an owner; the name table and the driver's list hold the references.
  std::shared_ptr<DeviceObject> shared(object, PoolDeleter{});
  // An exclusive device starts with 0x88. The initializing bit is left for the creator to clear
  // when the device is ready.
  object->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  if (!name.empty()) {
    std::lock_guard lock(kernel.stackMutex());
    kernel.names_[std::string(name)] = shared;
  }
  {
    std::lock_guard lock(driver->mutex_);
    driver->devices_.push_back(shared);
  }
  *device = object;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DeviceObject* device) {
  Kernel& kernel = device->kernel();
  {
    std::lock_guard lock(kernel.stackMutex());
    device->deleted_ = true;
    if (!device->name_.empty()) kernel.names_.erase(device->name_);
  }
  std::shared_ptr<DeviceObject> keep;  // released after the driver's lock
  DriverObject* driver = device->driver_;
  {
    std::lock_guard lock(driver->mutex_);
    auto it = std::find_if(driver->devices_.begin(), driver->devices_.end(),
                           [device](const auto& d) { return d.get() == device; });
    if (it != driver->devices_.end()) {
      keep = std::move(*it);
      driver->devices_.erase(it);
    }
  }
  // A bus driver deletes the device of a handset that went away while the
  // function driver's device is still attached; that driver detaches only
  // afterwards. Until then the deleted device stays in memory, held by the
  // device above it.
  std::lock_guard lock(kernel.stackMutex());
  if (device->AttachedDevice != nullptr) device->AttachedDevice->deletedLower_ = std::move(keep);
}

// The new device goes above the current top, which need not be `target`. With B already on A,
// attaching C to A links C to B, returns B and, if B has a StackSize of 2, gives C 3.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  std::lock_guard lock(source->kernel().stackMutex());
  if (target == nullptr || target->deleted_) return nullptr;
  DeviceObject* top = target;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  top->AttachedDevice = source;
  source->lower_ = top;
  source->node_ = top->node_;
  source->StackSize = top->StackSize + 1;
  return top;
}

void IoDetachDevice(DeviceObject* lower) {
  std::shared_ptr<DeviceObject> deleted;  // freed after the stack's lock
  std::lock_guard lock(lower->kernel().stackMutex());
  if (lower->AttachedDevice != nullptr) {
    deleted = std::move(lower->AttachedDevice->deletedLower_);
    lower->AttachedDevice->lower_ = nullptr;
    lower->AttachedDevice = nullptr;
  }
}

std::shared_ptr<DeviceObject> IoGetAttachedDeviceReference(DeviceObject* device) {
  std::lock_guard lock(device->kernel().stackMutex());
  DeviceObject* top = device;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  // The reference is taken under the lock and keeps the top device alive for the caller after the
  // lock is gone.
  return top->shared_from_this();
}

NTSTATUS IoInvalidDeviceRequest(DeviceObject*, Irp* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the constant because the request must not be read again after completion.
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace tarnoset::kernel
