#pragma once
// Orvask: the function driver of the handset's boot ROM while it is a USB DFU
// device. pnp.cpp holds its frame (entry, devices, Plug and Play and power,
// usage references); usb.cpp its USB request layer and its control codes.

#include <atomic>
#include <cstdint>
#include <span>

#include "driver/control_interface.h"
#include "driver/function_device.h"
#include "kernel/kernel.h"
#include "usb/urb.h"

namespace tarnoset::orvask {

using kernel::DeviceObject;
using kernel::DriverObject;
using kernel::Irp;
using kernel::NTSTATUS;

inline constexpr const char* kDriverName = "\\Driver\\Orvask";
inline constexpr const char* kRegistryPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Orvask";
// The devices Orvask serves: any with a DFU interface.
inline constexpr const char* kHardwareIdMatch = "USB\\Class_FE&SubClass_01";
inline constexpr const char* kVersion = "1.0.6.10";
inline constexpr uint32_t kDefaultReadTimeout = 50;

struct DeviceResources {
  uint8_t PortOrMemoryFound = 0;
  uint8_t PortInIoSpace = 0;
  uint8_t NeedsMapping = 0;
  uint64_t BaseAddress = 0;
  uint32_t Length = 0;
  uint8_t InterruptFound = 0;
  uint32_t InterruptVector = 0;
  uint8_t InterruptLevel = 0;
  uint32_t LatchedMode = 0;
  uint32_t InterruptAffinity = 0;
};

// The device extension of the functional device object.
struct DfuDeviceExtension : driver::FunctionDevice {
  DeviceObject* Pdo = nullptr;
  std::atomic<uint8_t> Started{0};
  std::atomic<uint8_t> IoBlocked{1};
  std::atomic<int32_t> OpenHandles{0};
  std::atomic<int32_t> UsageCount{1};
  std::atomic<uint8_t> Stopping{0};
  kernel::Event StoppingEvent;
  std::atomic<usb::UsbdConfigurationHandle> ConfigurationHandle{0};
  std::atomic<usb::UsbdPipeHandle> PipeHandle{0};
  std::atomic<uint32_t> ReadTimeout{kDefaultReadTimeout};
  kernel::Event AbortEvent;
  orvask::DeviceResources DeviceResources;
};

inline DfuDeviceExtension* Extension(DeviceObject* device) { return device->Extension<DfuDeviceExtension>(); }

// Completes `irp` with a status and byte count; returns the status.
NTSTATUS CompleteIrp(Irp* irp, NTSTATUS status, uintptr_t information);

// pnp.cpp
NTSTATUS DriverEntry(DriverObject* driver, const kernel::UnicodeString& registryPath);
void UsbUnload(DriverObject* driver);
NTSTATUS AddDevice(DriverObject* driver, DeviceObject* physicalDevice);
NTSTATUS UsbPnp(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbPower(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbSystemControl(DeviceObject* fdo, Irp* irp);
bool LockDevice(DfuDeviceExtension* ext);
void UnlockDevice(DfuDeviceExtension* ext);
NTSTATUS ForwardIrpAndWait(DeviceObject* fdo, Irp* irp);
void PnpStopDevice(DfuDeviceExtension* ext);
void StopDevice(DfuDeviceExtension* ext);
NTSTATUS RetrieveResources(DfuDeviceExtension* ext, const kernel::CmResourceList* translated);

// usb.cpp: entry points of the control interface.
NTSTATUS UsbCreate(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbClose(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbRead(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbWrite(DeviceObject* fdo, Irp* irp);
NTSTATUS UsbDeviceControl(DeviceObject* fdo, Irp* irp);

// usb.cpp: the USB request layer.
NTSTATUS UsbSubmitSync(DeviceObject* fdo, void* argument1, uint32_t code);
NTSTATUS UsbGetDeviceDescriptor(DeviceObject* fdo, kernel::PoolBytes* descriptor, uint32_t* count);
NTSTATUS UsbGetConfigurationDescriptors(DeviceObject* fdo, uint8_t index, kernel::PoolBytes* descriptor,
                                        uint32_t* count);
NTSTATUS UsbGetSpecifiedDescriptor(DeviceObject* fdo, uint8_t type, uint8_t index, uint16_t languageId, uint32_t size,
                                   kernel::PoolBytes* descriptor, uint32_t* count);
NTSTATUS UsbSelectConfiguration(DeviceObject* fdo);
NTSTATUS UsbGetStatuses(DeviceObject* fdo, uint8_t* buffer, uint32_t length);
NTSTATUS UsbGetFrameInfo(DeviceObject* fdo, uint32_t* frameLength, uint32_t* frameNumber, uint32_t* frameAlterNumber);
NTSTATUS UsbGetPortStatus(DeviceObject* fdo, uint32_t* portStatus);
NTSTATUS UsbResetPort(DeviceObject* fdo);
NTSTATUS UsbResetDevice(DeviceObject* fdo);
NTSTATUS UsbCyclePort(DeviceObject* fdo);

// What DfuFindInterface finds in a configuration descriptor.
struct DfuInterface {
  uint8_t interfaceNumber = 0;
  uint16_t detachTimeout = 0;
  uint16_t transferSize = 0;  // capped at 4096
  DfuFunctionalInfo functional;
};
// STATUS_SUCCESS, kDfuInterfaceNotFound, or STATUS_INVALID_PARAMETER when the
// descriptor (its wTotalLength) is not wholly inside `input`.
NTSTATUS DfuFindInterface(std::span<const uint8_t> input, DfuInterface* found);
// One DFU class request to the interface; `length` in: bytes to move, out:
// bytes moved.
NTSTATUS DfuClassRequest(DeviceObject* fdo, uint8_t request, uint8_t interfaceNumber, uint16_t value, uint8_t* buffer,
                         uint32_t* length);

}  // namespace tarnoset::orvask
