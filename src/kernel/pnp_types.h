/*
 * Plain data with default values and no behaviour of its own. A resource list nests full
 * descriptors, each tied to an interface type and bus number, and these hold the partial
 * descriptors. The power enums number the states that the capabilities record relates to each
 * other.
 */
#pragma once
// Records that travel with Plug and Play and power requests: resource lists,
// device capabilities, power states, text and relation types.

#include <array>
#include <cstdint>
#include <vector>

namespace tarnoset::kernel {

// CM_PARTIAL_RESOURCE_DESCRIPTOR types.
enum : uint8_t {
  CmResourceTypeNull = 0,
  CmResourceTypePort = 1,
  CmResourceTypeInterrupt = 2,
  CmResourceTypeMemory = 3,
  CmResourceTypeDma = 4,
  CmResourceTypeDeviceSpecific = 5,
  CmResourceTypeBusNumber = 6,
};

// Flags of a port descriptor and of an interrupt descriptor.
constexpr uint16_t CM_RESOURCE_PORT_MEMORY = 0x0000;
constexpr uint16_t CM_RESOURCE_PORT_IO = 0x0001;
constexpr uint16_t CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0000;
// Shares the value 1 with CM_RESOURCE_PORT_IO, so Flags can be read only together with Type.
// Level-sensitive is 0 and has no bit to test: check that this bit is clear.
constexpr uint16_t CM_RESOURCE_INTERRUPT_LATCHED = 0x0001;

// Port, Memory and Interrupt are separate members, not a union, so filling one leaves the others
// at zero.
struct CmPartialResourceDescriptor {
  uint8_t Type = CmResourceTypeNull;
  uint8_t ShareDisposition = 0;
  uint16_t Flags = 0;
  struct {
    uint64_t Start = 0;  // physical address
    uint32_t Length = 0;
  } Port, Memory;
  struct {
    uint32_t Level = 0;
    uint32_t Vector = 0;
    uint64_t Affinity = 0;
  } Interrupt;
};

struct CmFullResourceDescriptor {
  uint32_t InterfaceType = 0;
  uint32_t BusNumber = 0;
  std::vector<CmPartialResourceDescriptor> PartialDescriptors;
};

struct CmResourceList {
  std::vector<CmFullResourceDescriptor> List;
};

enum SystemPowerState : uint32_t {
  PowerSystemUnspecified = 0,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum,
};

enum DevicePowerState : uint32_t {
  PowerDeviceUnspecified = 0,
  // Numbering is one ahead of the name, since 0 is taken by "unspecified": D0 is 1 and D3 is 4.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum,
};

// Tells which enum a bare state number belongs to: 4 is PowerSystemSleeping3 or PowerDeviceD3.
enum PowerStateType : uint32_t { SystemPowerStateType = 0, DevicePowerStateType = 1 };

// DEVICE_CAPABILITIES, the fields a USB stack fills.
struct DeviceCapabilities {
  uint16_t Size = 0;
  uint16_t Version = 1;
  bool LockSupported = false;
  bool EjectSupported = false;
  bool Removable = false;
  bool DockDevice = false;
  bool UniqueID = false;
  bool SilentInstall = false;
  bool RawDeviceOK = false;
  bool SurpriseRemovalOK = false;
  uint32_t Address = 0xFFFFFFFF;
  uint32_t UINumber = 0xFFFFFFFF;
  // Indexed by SystemPowerState, so it has 7 slots (0 to 6), which start as
  // PowerDeviceUnspecified.
  std::array<uint32_t, PowerSystemMaximum> DeviceState{};
  uint32_t SystemWake = PowerSystemUnspecified;
  uint32_t DeviceWake = PowerDeviceUnspecified;
};

enum DeviceTextType : uint32_t { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };

enum DeviceRelationType : uint32_t {
  BusRelations = 0,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
};

}  // namespace tarnoset::kernel
