#pragma once
// The Plug and Play manager: loads function drivers, builds a device stack on
// every physical device that a bus reports, and sends the stack its Plug and
// Play and power requests, one at a time, in the order the system sends them:
//
//   arrival        AddDevice of the matching driver, then start
//   Stop           query-stop, then stop (or cancel-stop when refused)
//   Remove         query-remove, then remove (or cancel-remove when refused)
//   SurpriseRemove surprise removal; the removal follows when the last open
//                  file of the stack is closed
//
// Requests from a bus (arrival, a device gone) and the removal after the last
// close run on the manager's own thread; the direct calls run on the caller's
// thread. Both are serialised.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/device.h"
#include "kernel/ntstatus.h"
#include "kernel/pnp_types.h"

namespace tarnoset::kernel {

class Kernel;

struct DeviceIdentity {
  // "USB\VID_1209&PID_0001\1": the instance path, unique per device.
  std::string instanceId;
  // Most specific first: "USB\VID_1209&PID_0001", "USB\Class_FE&SubClass_01&Prot_02", ...
  std::vector<std::string> hardwareIds;
};

enum class NodeState { kAdded, kStarted, kStopped, kRemoved, kSurpriseRemoved, kDeleted };

class DeviceNode {
 public:
  DeviceNode(DeviceObject* physicalDevice, DeviceIdentity identity)
      : physicalDevice_(physicalDevice), identity_(std::move(identity)) {}

  DeviceObject* PhysicalDevice() const { return physicalDevice_; }
  const DeviceIdentity& Identity() const { return identity_; }
  NodeState State() const { return state_.load(); }
  int OpenFiles() const { return openFiles_.load(); }

 private:
  friend class PnpManager;
  friend class IoManager;
  DeviceObject* physicalDevice_;
  DeviceIdentity identity_;
  DriverObject* functionDriver_ = nullptr;
  std::atomic<NodeState> state_{NodeState::kAdded};
  std::atomic<bool> missing_{false};
  std::atomic<int> openFiles_{0};
};

class PnpManager {
 public:
  explicit PnpManager(Kernel& kernel);
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Creates the driver object and runs DriverEntry; on success the driver
  // serves every device one of whose hardware IDs begins with one of `ids`
  // (case-insensitive). Devices present already are added at once.
  NTSTATUS LoadDriver(std::string_view name, DriverInitialize entry, std::string_view registryPath,
                      std::vector<std::string> ids, DriverObject** driver);
  // Removes the driver's remaining devices (removal without query) and calls
  // its unload routine.
  void UnloadDriver(DriverObject* driver);

  // From a bus driver, any thread: queued to the manager's thread.
  void ReportArrival(DeviceObject* physicalDevice, DeviceIdentity identity);
  void ReportMissing(DeviceObject* physicalDevice);
  // Blocks until everything queued so far has been handled.
  void WaitIdle();

  // The node of a physical device (nullptr when it has none).
  std::shared_ptr<DeviceNode> Node(DeviceObject* physicalDevice);
  // The physical devices of the present nodes, in arrival order.
  std::vector<DeviceObject*> PhysicalDevices();

  // Requests to a device's stack, on the calling thread.
  NTSTATUS Start(DeviceObject* physicalDevice, const CmResourceList* raw = nullptr,
                 const CmResourceList* translated = nullptr);
  NTSTATUS Stop(DeviceObject* physicalDevice);
  NTSTATUS Remove(DeviceObject* physicalDevice);
  void SurpriseRemove(DeviceObject* physicalDevice);
  // One Plug and Play request without parameters (query-stop, cancel-remove...).
  NTSTATUS Send(DeviceObject* physicalDevice, uint8_t minor);
  NTSTATUS QueryCapabilities(DeviceObject* physicalDevice, DeviceCapabilities* capabilities);
  NTSTATUS QueryDeviceText(DeviceObject* physicalDevice, DeviceTextType type, uint32_t localeId, std::u16string* text);
  NTSTATUS Power(DeviceObject* physicalDevice, uint8_t minor, PowerStateType type, uint32_t state);
  NTSTATUS SystemControl(DeviceObject* physicalDevice, uint8_t minor);

  // From the I/O manager.
  void FileOpened(DeviceNode* node);
  void FileClosed(const std::shared_ptr<DeviceNode>& node);

 private:
  using Fill = std::function<void(IoStackLocation&)>;
  NTSTATUS SendLocked(DeviceNode& node, uint8_t major, uint8_t minor, const Fill& fill, IoStatusBlock* result);
  void AddLocked(const std::shared_ptr<DeviceNode>& node);
  NTSTATUS StartLocked(DeviceNode& node, const CmResourceList* raw, const CmResourceList* translated);
  void RemoveLocked(const std::shared_ptr<DeviceNode>& node);
  void SurpriseRemoveLocked(const std::shared_ptr<DeviceNode>& node);
  void Queue(std::function<void()> work);
  void WorkerLoop();
  std::shared_ptr<DeviceNode> FindLocked(DeviceObject* physicalDevice);

  struct Driver {
    DriverObject* object;
    std::vector<std::string> ids;
  };

  Kernel& kernel_;
  // Serialises every request to the stacks.
  std::mutex pnpMutex_;
  // Guards the node list and the open-file counts.
  mutable std::mutex nodesMutex_;
  std::vector<std::shared_ptr<DeviceNode>> nodes_;
  std::vector<Driver> drivers_;

  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool exit_ = false;
  std::thread worker_;
};

}  // namespace tarnoset::kernel
