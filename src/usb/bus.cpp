#include "usb/bus.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "usb/pdo_extension.h"
#include "usb/urb.h"

namespace tarnoset::usb {

using namespace kernel;

namespace {

constexpr uint32_t kTextTag = MakeTag("UsbT");

void CancelQueued(DeviceObject* device, Irp* irp) {
  auto* ext = device->Extension<PdoExtension>();
  if (ext->CancelInFlight(irp)) return;
  {
    std::lock_guard lock(ext->mutex);
    auto it = std::find(ext->queue.begin(), ext->queue.end(), irp);
    if (it == ext->queue.end()) {
      // In progress (or about to be): end its transfer; the bus thread
      // completes it.
      if (ext->active == irp) ext->cancelActive.Set();
      return;
    }
    ext->queue.erase(it);
  }
  PdoExtension::Fail(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void Complete(Irp* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS BusInternalDeviceControl(DeviceObject* device, Irp* irp) {
  auto* ext = device->Extension<PdoExtension>();
  const uint32_t code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB && code != IOCTL_INTERNAL_USB_GET_PORT_STATUS &&
      code != IOCTL_INTERNAL_USB_RESET_PORT && code != IOCTL_INTERNAL_USB_CYCLE_PORT) {
    Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, &CancelQueued);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    PdoExtension::Fail(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return STATUS_PENDING;
  }
  bool startHere = false;
  {
    std::lock_guard lock(ext->mutex);
    if (!ext->stopping && !ext->removed) {
      // A bulk transfer or an interface class request that nothing is
      // ahead of starts on the caller's thread: no hand-over to the bus
      // thread (whose wake-up, on a busy machine, can cost milliseconds, and
      // a thread switch always) before it goes on the wire. Starting one
      // never waits for the device: the backends only send the request (it
      // ends by itself later, when the device answers).
      startHere = ext->MayStartHere(irp);
      if (!startHere) {
        ext->queue.push_back(irp);
        ext->cv.notify_all();
        return STATUS_PENDING;
      }
      ext->BeginStart(irp);
    }
  }
  if (startHere) {
    ext->StartTransfer(irp);
    return STATUS_PENDING;
  }
  // Never queued: a cancel routine running now cannot find it.
  IoSetCancelRoutine(irp, nullptr);
  PdoExtension::Fail(irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  return STATUS_PENDING;
}

// A NUL-terminated wide string in paged pool, as a text query answers.
uintptr_t PoolText(Kernel& kernel, const std::string& text) {
  auto* units = static_cast<char16_t*>(ExAllocatePoolWithTag(kernel, PagedPool, (text.size() + 1) * 2, kTextTag));
  if (units == nullptr) return 0;
  for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<uint8_t>(text[i]);
  units[text.size()] = 0;
  return reinterpret_cast<uintptr_t>(units);
}

NTSTATUS BusPnp(DeviceObject* device, Irp* irp) {
  auto* ext = device->Extension<PdoExtension>();
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  uintptr_t information = irp->IoStatus.Information;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ext->startStatus;
      if (NT_SUCCESS(status)) ext->removed = false;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: status = STATUS_SUCCESS; break;
    case IRP_MN_SURPRISE_REMOVAL:
      ext->removed = true;
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      if (ext->missing) {
        ext->removed = true;
        ext->Shutdown();
        Complete(irp, status);
        IoDeleteDevice(device);
        return status;
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      DeviceCapabilities* caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      caps->Removable = true;
      caps->UniqueID = false;
      caps->Address = ext->info.port;
      caps->UINumber = ext->info.port;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (uint32_t s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
      // Older systems let the bus overwrite what the drivers above set.
      if (!IoIsWdmVersionAvailable(device->kernel(), 1, 0x20)) caps->SurpriseRemovalOK = false;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      const DeviceTextType type = stack->Parameters.QueryDeviceText.DeviceTextType;
      if (type != DeviceTextDescription && type != DeviceTextLocationInformation) break;
      const std::string text =
          type == DeviceTextDescription ? std::string("USB Device") : Format("Port_#%04u.Hub_#0001", ext->info.port);
      information = PoolText(device->kernel(), text);
      status = information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    default: break;
  }
  Complete(irp, status, information);
  return status;
}

NTSTATUS BusPower(DeviceObject*, Irp* irp) {
  PoStartNextPowerIrp(irp);
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// WMI is not served here: the request keeps the status it came with.
NTSTATUS BusSystemControl(DeviceObject*, Irp* irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BusCreateClose(DeviceObject*, Irp* irp) {
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // namespace

UsbBus::UsbBus(Kernel& kernel, UsbBackend& backend) : kernel_(kernel), backend_(backend) {
  driver_ = kernel_.CreateDriverObject("\\Driver\\usbhub");
  driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &BusInternalDeviceControl;
  driver_->MajorFunction[IRP_MJ_PNP] = &BusPnp;
  driver_->MajorFunction[IRP_MJ_POWER] = &BusPower;
  driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &BusSystemControl;
  driver_->MajorFunction[IRP_MJ_CREATE] = &BusCreateClose;
  driver_->MajorFunction[IRP_MJ_CLOSE] = &BusCreateClose;
  backend_.SetListener(this);
}

UsbBus::~UsbBus() {
  backend_.SetListener(nullptr);
  std::vector<uint32_t> ports;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [port, device] : devices_) ports.push_back(port);
  }
  for (uint32_t port : ports) OnRemoval(port);
  kernel_.pnp().WaitIdle();
  // Devices still held open stay, their bus threads stopped.
  for (const auto& device : driver_->Devices()) device->Extension<PdoExtension>()->Shutdown();
}

DeviceObject* UsbBus::PhysicalDevice(uint32_t port) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(port);
  if (it == devices_.end()) return nullptr;
  std::shared_ptr<DeviceObject> device = it->second.lock();
  return device && !device->Deleted() ? device.get() : nullptr;
}

void UsbBus::SetStartStatus(uint32_t port, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  startStatus_[port] = status;
  auto it = devices_.find(port);
  if (it == devices_.end()) return;
  if (std::shared_ptr<DeviceObject> device = it->second.lock()) device->Extension<PdoExtension>()->startStatus = status;
}

void UsbBus::OnArrival(std::shared_ptr<BackendDevice> backendDevice) {
  const DeviceInfo info = backendDevice->Info();
  NTSTATUS startStatus = STATUS_SUCCESS;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    auto it = startStatus_.find(info.port);
    if (it != startStatus_.end()) startStatus = it->second;
    name = Format("\\Device\\USBPDO-%u", nextName_++);
  }
  auto extension = std::make_unique<PdoExtension>(kernel_, std::move(backendDevice), startStatus);
  PdoExtension* ext = extension.get();
  DeviceObject* pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver_, std::move(extension), name, FILE_DEVICE_UNKNOWN, 0, false, &pdo))) {
    return;
  }
  ext->Start(kernel_);
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard lock(mutex_);
    devices_[info.port] = pdo->shared_from_this();
  }
  DeviceIdentity identity;
  identity.instanceId = Format("USB\\VID_%04X&PID_%04X\\%u", info.vendorId, info.productId, info.port);
  identity.hardwareIds = {
      Format("USB\\VID_%04X&PID_%04X&REV_%04X", info.vendorId, info.productId, info.bcdDevice),
      Format("USB\\VID_%04X&PID_%04X", info.vendorId, info.productId),
      Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", info.interfaceClass, info.interfaceSubClass,
             info.interfaceProtocol),
      Format("USB\\Class_%02X&SubClass_%02X", info.interfaceClass, info.interfaceSubClass),
      Format("USB\\Class_%02X", info.interfaceClass),
  };
  kernel_.pnp().ReportArrival(pdo, std::move(identity));
}

void UsbBus::OnRemoval(uint32_t port) {
  std::shared_ptr<DeviceObject> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(port);
    if (it == devices_.end()) return;
    device = it->second.lock();
    devices_.erase(it);
  }
  if (!device) return;
  device->Extension<PdoExtension>()->missing = true;
  kernel_.pnp().ReportMissing(device.get());
}

}  // namespace tarnoset::usb
