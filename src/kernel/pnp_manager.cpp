/*
 * Carries device nodes through their life: it matches an arrived device to a loaded driver,
 * starts, stops, queries and removes its stack, and drops the node once the device is gone. Bus
 * reports, and the removal after a surprise-removed device's last close, are queued to one worker
 * thread; the other operations run on the caller's thread. Both hold pnpMutex_ throughout, so
 * their requests to drivers do not overlap, and both send through SendLocked, which waits for each
 * request to complete. nodesMutex_ guards the node list; it is taken inside pnpMutex_ or alone,
 * and released before a driver is called.
 */
#include "kernel/pnp_manager.h"

#include <algorithm>

#include "kernel/kernel.h"

namespace tarnoset::kernel {

// The thread starts in this initializer, so the queue members that WorkerLoop uses must be
// declared ahead of worker_ in the class.
PnpManager::PnpManager(Kernel& kernel) : kernel_(kernel), worker_([this] { WorkerLoop(); }) {}

// Work queued before the exit flag still runs: the worker leaves when the queue is empty, and join
// waits for that.
PnpManager::~PnpManager() {
  {
    std::lock_guard lock(queueMutex_);
    exit_ = true;
  }
  queueCv_.notify_all();
  worker_.join();
}

void PnpManager::Queue(std::function<void()> work) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(work));
  }
  queueCv_.notify_all();
}

void PnpManager::WorkerLoop() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueCv_.wait(lock, [this] { return exit_ || !queue_.empty(); });
    // Tests the queue rather than exit_, so an exit request drains the remaining work first.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Covers the time when the work has left the queue but is still running; without it WaitIdle
    // could return too early. The lock is dropped around the call so that the work itself, or
    // another thread, can queue more.
    busy_ = true;
    lock.unlock();
    work();
    lock.lock();
    busy_ = false;
    queueCv_.notify_all();
  }
}

// Must not be called from queued work: busy_ stays true until that work returns, so the wait would
// never end.
void PnpManager::WaitIdle() {
  std::unique_lock lock(queueMutex_);
  queueCv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// Takes nodesMutex_ itself, so the caller must not hold it. The returned pointer is a copy that
// keeps the node alive after it leaves the list.
std::shared_ptr<DeviceNode> PnpManager::FindLocked(DeviceObject* physicalDevice) {
  std::lock_guard lock(nodesMutex_);
  for (const auto& node : nodes_) {
    if (node->physicalDevice_ == physicalDevice) return node;
  }
  return nullptr;
}

std::shared_ptr<DeviceNode> PnpManager::Node(DeviceObject* physicalDevice) { return FindLocked(physicalDevice); }

std::vector<DeviceObject*> PnpManager::PhysicalDevices() {
  std::lock_guard lock(nodesMutex_);
  std::vector<DeviceObject*> devices;
  for (const auto& node : nodes_) devices.push_back(node->physicalDevice_);
  return devices;
}

// On failure *driver is set to nullptr and the driver is not entered for matching. On success,
// nodes that arrived earlier and still have no function driver get another try.
NTSTATUS PnpManager::LoadDriver(std::string_view name, DriverInitialize entry, std::string_view registryPath,
                                std::vector<std::string> ids, DriverObject** driver) {
  std::lock_guard lock(pnpMutex_);
  DriverObject* object = kernel_.CreateDriverObject(name);
  const NTSTATUS status = entry(object, MakeUnicode(registryPath));
  if (driver != nullptr) *driver = NT_SUCCESS(status) ? object : nullptr;
  if (!NT_SUCCESS(status)) return status;
  drivers_.push_back(Driver{object, std::move(ids)});
  // Collected first and added afterwards, so that nodesMutex_ is not held while AddLocked calls
  // into drivers.
  std::vector<std::shared_ptr<DeviceNode>> waiting;
  {
    std::lock_guard nodesLock(nodesMutex_);
    for (const auto& node : nodes_) {
      if (node->functionDriver_ == nullptr && node->state_ == NodeState::kAdded) waiting.push_back(node);
    }
  }
  for (const auto& node : waiting) AddLocked(node);
  return status;
}

void PnpManager::UnloadDriver(DriverObject* driver) {
  // Comes before pnpMutex_ is taken: queued work needs that mutex, so waiting with it held would
  // deadlock.
  WaitIdle();
  std::lock_guard lock(pnpMutex_);
  std::vector<std::shared_ptr<DeviceNode>> served;
  {
    std::lock_guard nodesLock(nodesMutex_);
    for (const auto& node : nodes_) {
      const NodeState state = node->state_;
      if (node->functionDriver_ == driver && state != NodeState::kRemoved && state != NodeState::kDeleted) {
        served.push_back(node);
      }
    }
  }
  // The order matters: the stacks are removed while the driver can still handle the request, then
  // the driver leaves the match list, and its unload routine runs last.
  for (const auto& node : served) RemoveLocked(node);
  std::erase_if(drivers_, [driver](const Driver& d) { return d.object == driver; });
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
}

void PnpManager::ReportArrival(DeviceObject* physicalDevice, DeviceIdentity identity) {
  Queue([this, physicalDevice, identity = std::move(identity)] {
    std::lock_guard lock(pnpMutex_);
    auto node = std::make_shared<DeviceNode>(physicalDevice, identity);
    {
      std::lock_guard stackLock(kernel_.stackMutex());
      physicalDevice->node_ = node;
    }
    {
      std::lock_guard nodesLock(nodesMutex_);
      // Listed before a driver is looked for, so that a device without a match stays there for a
      // later LoadDriver to find.
      nodes_.push_back(node);
    }
    AddLocked(node);
  });
}

void PnpManager::ReportMissing(DeviceObject* physicalDevice) {
  // The report may wait behind a removal that makes the bus delete the
  // device: it holds the device, so that it never looks at freed memory or
  // at a new device that took the old one's place.
  Queue([this, physicalDevice, keep = physicalDevice->shared_from_this()] {
    std::lock_guard lock(pnpMutex_);
    std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
    if (node == nullptr) return;
    // Set before the switch because RemoveLocked reads it to choose between keeping the node as
    // kRemoved and dropping it. A node already in kRemoved therefore gets a second removal request
    // here, and this time leaves the list.
    node->missing_ = true;
    switch (node->state_.load()) {
      case NodeState::kSurpriseRemoved: break;  // the removal follows the last close
      case NodeState::kAdded:
        if (node->functionDriver_ == nullptr) {
          RemoveLocked(node);
          break;
        }
        [[fallthrough]];
      case NodeState::kStarted:
      case NodeState::kStopped: SurpriseRemoveLocked(node); break;
      case NodeState::kRemoved: RemoveLocked(node); break;
      case NodeState::kDeleted: break;
    }
  });
}

// Tries drivers in load order, and the first match decides: if its AddDevice fails, the search
// ends and the node stays without a function driver. A failed start leaves the node in kAdded with
// its function driver set.
void PnpManager::AddLocked(const std::shared_ptr<DeviceNode>& node) {
  for (const Driver& driver : drivers_) {
    const bool match =
        std::any_of(node->identity_.hardwareIds.begin(), node->identity_.hardwareIds.end(), [&](const std::string& id) {
          return std::any_of(driver.ids.begin(), driver.ids.end(),
                             [&](const std::string& want) { return StartsWithNoCase(id, want); });
        });
    if (!match) continue;
    const NTSTATUS status = driver.object->DriverExtension.AddDevice(driver.object, node->physicalDevice_);
    if (!NT_SUCCESS(status)) return;
    node->functionDriver_ = driver.object;
    StartLocked(*node, nullptr, nullptr);
    return;
  }
}

// Sends one request to the top of the stack and returns its final status. Because the call waits,
// fill may store pointers to the caller's locals. If no request can be allocated, *result is left
// untouched.
NTSTATUS PnpManager::SendLocked(DeviceNode& node, uint8_t major, uint8_t minor, const Fill& fill,
                                IoStatusBlock* result) {
  std::shared_ptr<DeviceObject> top = IoGetAttachedDeviceReference(node.physicalDevice_);
  Irp* irp = IoAllocateIrp(kernel_, top->StackSize);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Event done(kernel_, NotificationEvent, false);
  IoStatusBlock status;
  // Makes the request system-owned despite IoAllocateIrp: its completion fills the status block,
  // sets the event and frees it, so it is not freed here.
  irp->thread = CurrentApcQueue();
  irp->UserEvent = &done;
  irp->UserIosb = &status;
  // The answer if no driver sets one: a Plug and Play request reads as unsupported, a power or
  // system control request as successful.
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (fill) fill(*next);
  IoCallDriver(top.get(), irp);
  // Waits even if the driver completed the request at once. The return value of IoCallDriver may
  // be just STATUS_PENDING, and done and status live on this stack frame, so leaving earlier would
  // let the completion write to dead memory.
  KeWaitForSingleObject(done, nullptr);
  if (result != nullptr) *result = status;
  return status.Status;
}

NTSTATUS PnpManager::StartLocked(DeviceNode& node, const CmResourceList* raw, const CmResourceList* translated) {
  const NTSTATUS status = SendLocked(
      node, IRP_MJ_PNP, IRP_MN_START_DEVICE,
      [&](IoStackLocation& next) {
        next.Parameters.StartDevice.AllocatedResources = raw;
        next.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
      },
      nullptr);
  if (NT_SUCCESS(status)) node.state_ = NodeState::kStarted;
  return status;
}

// The node argument must be the caller's own pointer, not an element of nodes_, since the erase at
// the end shifts those elements. A device still present stays listed as kRemoved.
void PnpManager::RemoveLocked(const std::shared_ptr<DeviceNode>& node) {
  // A bus deletes a device that left it at the removal, even before its
  // report of the departure has reached us (a driver unloaded in between):
  // held here, the device can be asked afterwards whether that happened.
  std::shared_ptr<DeviceObject> physical;
  {
    std::lock_guard stackLock(kernel_.stackMutex());
    physical = node->physicalDevice_->shared_from_this();
  }
  SendLocked(*node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
  bool deleted = false;
  {
    std::lock_guard stackLock(kernel_.stackMutex());
    deleted = physical->deleted_;
  }
  if (!node->missing_ && !deleted) {
    node->state_ = NodeState::kRemoved;
    return;
  }
  node->state_ = NodeState::kDeleted;
  std::lock_guard nodesLock(nodesMutex_);
  std::erase(nodes_, node);
}

void PnpManager::SurpriseRemoveLocked(const std::shared_ptr<DeviceNode>& node) {
  SendLocked(*node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
  // The state is set before the count is read, while FileClosed lowers the count before it reads
  // the state, so a last close at this moment is not missed by both.
  node->state_ = NodeState::kSurpriseRemoved;
  if (node->openFiles_ == 0) RemoveLocked(node);
}

NTSTATUS PnpManager::Start(DeviceObject* physicalDevice, const CmResourceList* raw, const CmResourceList* translated) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  return StartLocked(*node, raw, translated);
}

NTSTATUS PnpManager::Stop(DeviceObject* physicalDevice) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS query = SendLocked(*node, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
  if (!NT_SUCCESS(query)) {
    // Tells drivers that had already agreed to the query that the stop is off.
    SendLocked(*node, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
    return query;
  }
  const NTSTATUS status = SendLocked(*node, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr, nullptr);
  node->state_ = NodeState::kStopped;
  return status;
}

NTSTATUS PnpManager::Remove(DeviceObject* physicalDevice) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS query = SendLocked(*node, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
  if (!NT_SUCCESS(query)) {
    SendLocked(*node, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
    return query;
  }
  RemoveLocked(node);
  return STATUS_SUCCESS;
}

// Unlike ReportMissing, this runs on the caller's thread and leaves missing_ alone, so the node
// stays listed after the removal unless the bus has deleted the device.
void PnpManager::SurpriseRemove(DeviceObject* physicalDevice) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node != nullptr) SurpriseRemoveLocked(node);
}

// Start, removal and surprise removal go through their helpers to keep the node's state in step.
// Other minors are sent as they are, without the query that Stop and Remove send first.
NTSTATUS PnpManager::Send(DeviceObject* physicalDevice, uint8_t minor) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  switch (minor) {
    case IRP_MN_START_DEVICE: return StartLocked(*node, nullptr, nullptr);
    case IRP_MN_REMOVE_DEVICE: RemoveLocked(node); return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL: SurpriseRemoveLocked(node); return STATUS_SUCCESS;
    default: {
      const NTSTATUS status = SendLocked(*node, IRP_MJ_PNP, minor, nullptr, nullptr);
      if (minor == IRP_MN_STOP_DEVICE) node->state_ = NodeState::kStopped;
      return status;
    }
  }
}

NTSTATUS PnpManager::QueryCapabilities(DeviceObject* physicalDevice, DeviceCapabilities* capabilities) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  // Drivers fill this local record, which is copied out whatever the status; for an unknown device
  // the caller's record is not touched.
  DeviceCapabilities record;
  record.Size = sizeof(DeviceCapabilities);
  const NTSTATUS status = SendLocked(
      *node, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
      [&](IoStackLocation& next) { next.Parameters.DeviceCapabilities.Capabilities = &record; }, nullptr);
  *capabilities = record;
  return status;
}

NTSTATUS PnpManager::QueryDeviceText(DeviceObject* physicalDevice, DeviceTextType type, uint32_t localeId,
                                     std::u16string* text) {
  std::lock_guard lock(pnpMutex_);
  text->clear();
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  IoStatusBlock result;
  const NTSTATUS status = SendLocked(
      *node, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT,
      [&](IoStackLocation& next) {
        next.Parameters.QueryDeviceText.DeviceTextType = type;
        next.Parameters.QueryDeviceText.LocaleId = localeId;
      },
      &result);
  if (NT_SUCCESS(status) && result.Information != 0) {
    // The answer is a NUL-terminated string from pool, now the caller's.
    auto* units = reinterpret_cast<const char16_t*>(result.Information);
    for (size_t i = 0; units[i] != 0; ++i) text->push_back(units[i]);
    ExFreePool(reinterpret_cast<void*>(result.Information));
  }
  return status;
}

NTSTATUS PnpManager::Power(DeviceObject* physicalDevice, uint8_t minor, PowerStateType type, uint32_t state) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  return SendLocked(
      *node, IRP_MJ_POWER, minor,
      [&](IoStackLocation& next) {
        next.Parameters.Power.Type = type;
        next.Parameters.Power.State = state;
      },
      nullptr);
}

NTSTATUS PnpManager::SystemControl(DeviceObject* physicalDevice, uint8_t minor) {
  std::lock_guard lock(pnpMutex_);
  std::shared_ptr<DeviceNode> node = FindLocked(physicalDevice);
  if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
  return SendLocked(*node, IRP_MJ_SYSTEM_CONTROL, minor, nullptr, nullptr);
}

void PnpManager::FileOpened(DeviceNode* node) { ++node->openFiles_; }

void PnpManager::FileClosed(const std::shared_ptr<DeviceNode>& node) {
  // With two files open, the first close leaves 1 and returns; the second leaves 0 and, after a
  // surprise removal, queues the final removal.
  if (--node->openFiles_ != 0 || node->state_ != NodeState::kSurpriseRemoved) return;
  Queue([this, node] {
    std::lock_guard lock(pnpMutex_);
    // Checked again because the node may have been removed, or another file opened, while this
    // work waited in the queue.
    if (node->state_ == NodeState::kSurpriseRemoved && node->openFiles_ == 0) RemoveLocked(node);
  });
}

}  // namespace tarnoset::kernel
