/*
 * Maps device interface names to physical devices. Register builds the name and creates a disabled
 * entry, SetState switches it by link name, and Enumerate and Resolve consider enabled entries
 * only. Entries hold their devices weakly and stay in the list when a device goes, so registering
 * the same name again reuses the entry. One mutex guards the entries and the pending test failure.
 */
#include "kernel/interfaces.h"

#include "kernel/device.h"
#include "kernel/kernel.h"
#include "kernel/pnp_manager.h"

namespace tarnoset::kernel {

namespace {

constexpr std::string_view kLinkPrefix = "\\??\\";
constexpr std::string_view kUserPrefix = "\\\\?\\";

// The name without its prefix, or empty when the path has neither prefix.
std::string_view StripPrefix(std::string_view path) {
  if (StartsWithNoCase(path, kLinkPrefix)) return path.substr(kLinkPrefix.size());
  if (StartsWithNoCase(path, kUserPrefix)) return path.substr(kUserPrefix.size());
  return {};
}

}  // namespace

// The caller must hold mutex_, and the pointer is good only until entries_ grows.
InterfaceRegistry::Entry* InterfaceRegistry::Find(std::string_view name) {
  for (Entry& entry : entries_) {
    if (EqualsNoCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

NTSTATUS InterfaceRegistry::Register(DeviceObject* physicalDevice, const Guid& interfaceClass,
                                     std::string_view referenceString, UnicodeString* linkName) {
  DeviceNode* node = physicalDevice->Node();
  // Accepts only a device that has a node and nothing beneath it, the bottom of its stack.
  if (node == nullptr || physicalDevice->LowerDevice() != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  std::string name = node->Identity().instanceId;
  for (char& c : name) {
    // Resolve treats a backslash after an entry's name as the start of the remainder, so the
    // instance id can't keep its own.
    if (c == '\\') c = '#';
  }
  name += '#';
  name += interfaceClass.ToString();
  if (!referenceString.empty()) {
    name += '\\';
    name += referenceString;
  }
  std::lock_guard lock(mutex_);
  // Fails once, before the list is touched, so a failed registration adds no entry.
  if (failNext_ != STATUS_SUCCESS) {
    const NTSTATUS status = failNext_;
    failNext_ = STATUS_SUCCESS;
    return status;
  }
  Entry* entry = Find(name);
  if (entry == nullptr) {
    entries_.push_back(Entry{name, interfaceClass, {}, false});
    entry = &entries_.back();
  }
  // Points a reused entry at the new device; its enabled flag stays as it was.
  entry->physicalDevice = physicalDevice->shared_from_this();
  *linkName = MakeUnicode(std::string(kLinkPrefix) + name);
  return STATUS_SUCCESS;
}

NTSTATUS InterfaceRegistry::SetState(const UnicodeString& linkName, bool enable) {
  // StripPrefix returns a view into this string, so it must outlive the lookup.
  const std::string path = Narrow(linkName.Buffer);
  std::lock_guard lock(mutex_);
  Entry* entry = Find(StripPrefix(path));
  if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  entry->enabled = enable;
  return STATUS_SUCCESS;
}

std::vector<std::string> InterfaceRegistry::Enumerate(const Guid& interfaceClass) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const Entry& entry : entries_) {
    if (entry.enabled && entry.interfaceClass == interfaceClass && !entry.physicalDevice.expired()) {
      paths.push_back(std::string(kUserPrefix) + entry.name);
    }
  }
  return paths;
}

std::shared_ptr<DeviceObject> InterfaceRegistry::Resolve(std::string_view path, std::string* remainder) {
  const std::string_view name = StripPrefix(path);
  if (name.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    if (!entry.enabled || !StartsWithNoCase(name, entry.name)) continue;
    const std::string_view rest = name.substr(entry.name.size());
    // The match must end at a name boundary: entry "A" covers "A" and "A\x" but not "AB".
    if (!rest.empty() && rest.front() != '\\') continue;
    // The longest name wins. With "A" and "A\ref" both enabled, "A\ref\x" picks "A\ref" and leaves
    // "\x"; with "A\ref" disabled it picks "A" and leaves "\ref\x".
    if (best == nullptr || entry.name.size() > best->name.size()) best = &entry;
  }
  if (best == nullptr) return nullptr;
  if (remainder != nullptr) *remainder = std::string(name.substr(best->name.size()));
  // Null when the device is gone, although the remainder has been written by then.
  return best->physicalDevice.lock();
}

bool InterfaceRegistry::Enabled(std::string_view path) {
  std::lock_guard lock(mutex_);
  const Entry* entry = Find(StripPrefix(path));
  return entry != nullptr && entry->enabled;
}

void InterfaceRegistry::FailNextRegistration(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  failNext_ = status;
}

NTSTATUS IoRegisterDeviceInterface(DeviceObject* physicalDevice, const Guid* interfaceClass,
                                   const UnicodeString* referenceString, UnicodeString* linkName) {
  const std::string reference = referenceString != nullptr ? Narrow(referenceString->Buffer) : std::string();
  return physicalDevice->kernel().interfaces().Register(physicalDevice, *interfaceClass, reference, linkName);
}

NTSTATUS IoSetDeviceInterfaceState(Kernel& kernel, const UnicodeString* linkName, bool enable) {
  return kernel.interfaces().SetState(*linkName, enable);
}

}  // namespace tarnoset::kernel
