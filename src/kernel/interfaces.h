#pragma once
// Device interfaces: a driver registers an interface class on a physical
// device and enables it while the device can be used; user code lists the
// enabled interfaces of a class and opens one by its path.
//
// An interface of device instance "USB\VID_1209&PID_0001\1" and class {g}
// has the link name "\??\USB#VID_1209&PID_0001#1#{g}" and the user path
// "\\?\USB#VID_1209&PID_0001#1#{g}"; a reference string adds "\ref". The
// same instance and class give the same name again after re-enumeration.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ntstatus.h"
#include "kernel/strings.h"

namespace tarnoset::kernel {

class DeviceObject;
class Kernel;

class InterfaceRegistry {
 public:
  NTSTATUS Register(DeviceObject* physicalDevice, const Guid& interfaceClass, std::string_view referenceString,
                    UnicodeString* linkName);
  NTSTATUS SetState(const UnicodeString& linkName, bool enable);
  // User paths of the enabled interfaces of the class, in registration order.
  std::vector<std::string> Enumerate(const Guid& interfaceClass);
  // The physical device behind an enabled interface path (user or link form,
  // any case) and what follows the interface name; nullptr when there is none.
  std::shared_ptr<DeviceObject> Resolve(std::string_view path, std::string* remainder);
  bool Enabled(std::string_view path);

  // Test hook: the next registration fails with `status`.
  void FailNextRegistration(NTSTATUS status);

 private:
  struct Entry {
    std::string name;  // after the "\??\" or "\\?\" prefix
    Guid interfaceClass;
    std::weak_ptr<DeviceObject> physicalDevice;
    bool enabled = false;
  };
  Entry* Find(std::string_view name);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  NTSTATUS failNext_ = STATUS_SUCCESS;
};

// The driver's services.
NTSTATUS IoRegisterDeviceInterface(DeviceObject* physicalDevice, const Guid* interfaceClass,
                                   const UnicodeString* referenceString, UnicodeString* linkName);
NTSTATUS IoSetDeviceInterfaceState(Kernel& kernel, const UnicodeString* linkName, bool enable);

}  // namespace tarnoset::kernel
