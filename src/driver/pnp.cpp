// Orvask's frame: driver entry and unload, one functional device object per
// DFU device, Plug and Play and power handling, and the usage references that
// let a stop or removal wait for the requests in progress.

#include <cstring>

#include "driver/function_device.h"
#include "driver/orvask.h"
#include "driver/trace.h"

namespace tarnoset::orvask {

using namespace kernel;

namespace {

constexpr uint32_t kWdmTag = MakeTag("Wdm ");

NTSTATUS PnpStartDeviceHandler(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrintMsg(TraceOf(fdo), "PnpStartDeviceHandler");
  // A start is handled on the way back up: the bus driver must have started the device before this
  // driver may use it, so the request is sent down and awaited first.
  NTSTATUS status = ForwardIrpAndWait(fdo, irp);
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, irp->IoStatus.Information);
  DebugPrintMsg(TraceOf(fdo), "PnpStartDeviceHandler: post-processing");
  // Started is cleared by StopDevice, so a start after a stop reads the resources again, since
  // they may have changed. If they are rejected, Started stays 0, requests are not unblocked and
  // the start fails.
  if (!ext->Started) {
    status =
        RetrieveResources(ext, IoGetCurrentIrpStackLocation(irp)->Parameters.StartDevice.AllocatedResourcesTranslated);
    if (NT_SUCCESS(status)) ext->Started = 1;
  }
  if (NT_SUCCESS(status)) {
    ext->IoBlocked = 0;
    IoSetDeviceInterfaceState(fdo->kernel(), &ext->InterfaceLinkName, true);
  }
  return CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS PnpQueryRemoveDeviceHandler(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrintMsg(TraceOf(fdo), "PnpQueryRemoveDeviceHandler");
  const int32_t open = ext->OpenHandles;
  if (open > 0) {
    DebugPrint(TraceOf(fdo), "PnpQueryRemoveDeviceHandler: %d handles still open", open);
    return CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
  }
  ext->IoBlocked = 1;
  return driver::PassDown(ext, irp);
}

NTSTATUS PnpStopDeviceHandler(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrintMsg(TraceOf(fdo), "PnpStopDeviceHandler");
  PnpStopDevice(ext);
  return driver::PassDown(ext, irp);
}

// The removal and the surprise removal differ only in their first print.
NTSTATUS RemoveDevice(DeviceObject* fdo, Irp* irp, const char* name) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrintMsg(TraceOf(fdo), name);
  PnpStopDevice(ext);
  return driver::DetachAndDelete(ext, irp);
}

NTSTATUS PnpQueryCapabilitiesHandler(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DeviceCapabilities* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr) return driver::PassDown(ext, irp);
  caps->SurpriseRemovalOK = true;
  if (IoIsWdmVersionAvailable(fdo->kernel(), 1, 0x20)) return driver::PassDown(ext, irp);
  // Older systems let the bus driver overwrite the record: set it again.
  const NTSTATUS status = driver::ForwardAndWait(ext, irp);
  if (NT_SUCCESS(status)) caps->SurpriseRemovalOK = true;
  return CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS PnpQueryDeviceTextHandler(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType != DeviceTextLocationInformation) {
    return driver::PassDown(ext, irp);
  }
  static constexpr char kText[] = "testing";
  auto* text = static_cast<char16_t*>(ExAllocatePoolWithTag(fdo->kernel(), PagedPool, sizeof kText * 2, kWdmTag));
  if (text == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  for (size_t i = 0; i < sizeof kText; ++i) text[i] = static_cast<char16_t>(kText[i]);
  return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<uintptr_t>(text));
}

}  // namespace

// The request may be freed by IoCompleteRequest, so the status is returned from the parameter, not
// read back from it.
NTSTATUS CompleteIrp(Irp* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverEntry(DriverObject* driver, const UnicodeString& registryPath) {
  Kernel& kernel = driver->kernel();
  // The channel must exist before the first TraceOf call, which looks it up in the driver object.
  // A failure to start tracing is not reported, and the driver loads without it.
  DebugPrintInit(CreateDriverTrace(driver), kernel, "Usb checked");
  DbgPrint(kernel, "\nORVASK Version %s", kVersion);
  DebugPrint(TraceOf(driver), "RegistryPath is %T", registryPath);
  driver->DriverExtension.AddDevice = &AddDevice;
  driver->DriverUnload = &UsbUnload;
  driver->MajorFunction[IRP_MJ_CREATE] = &UsbCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = &UsbClose;
  driver->MajorFunction[IRP_MJ_READ] = &UsbRead;
  driver->MajorFunction[IRP_MJ_WRITE] = &UsbWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &UsbDeviceControl;
  driver->MajorFunction[IRP_MJ_POWER] = &UsbPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &UsbSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = &UsbPnp;
  DebugPrintMsg(TraceOf(driver), "DriverEntry completed");
  return STATUS_SUCCESS;
}

void UsbUnload(DriverObject* driver) {
  DebugPrintMsg(TraceOf(driver), "UsbUnload");
  // Closing waits for the writer thread to end, so that no thread of the driver is still running
  // its code when the image is unloaded.
  DebugPrintClose(TraceOf(driver));
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* physicalDevice) {
  DebugPrintMsg(TraceOf(driver), "AddDevice");
  DeviceObject* fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, std::make_unique<DfuDeviceExtension>(), "", FILE_DEVICE_UNKNOWN, 0, false, &fdo);
  if (!NT_SUCCESS(status)) return status;
  Kernel& kernel = driver->kernel();
  DfuDeviceExtension* ext = Extension(fdo);
  ext->Fdo = fdo;
  ext->Pdo = physicalDevice;
  ext->StoppingEvent.Initialize(kernel, NotificationEvent, false);
  ext->AbortEvent.Initialize(kernel, NotificationEvent, false);
  DebugPrint(TraceOf(driver), "FDO is %x", static_cast<const void*>(fdo));
  status = driver::AttachFunctionDevice(ext, physicalDevice, kOrvaskInterfaceClass, [driver, ext] {
    DebugPrint(TraceOf(driver), "Symbolic Link Name is %T", ext->InterfaceLinkName);
  });
  if (!NT_SUCCESS(status)) return status;
  fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  fdo->Flags &= ~(DO_EXCLUSIVE | DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

// The count is raised before Stopping is read. A caller that sees 0 has therefore been counted
// before PnpStopDevice drops its references, and the stop waits for it. Reading first would let a
// stop finish between the test and the increment. Each true result must be paired with one
// UnlockDevice; after false there is nothing to release.
bool LockDevice(DfuDeviceExtension* ext) {
  ++ext->UsageCount;
  if (ext->Stopping) {
    // A refused caller may be the last to drop the count to zero, so it has to set the event as
    // UnlockDevice does, or the stop could wait forever.
    if (--ext->UsageCount == 0) ext->StoppingEvent.Set();
    return false;
  }
  return true;
}

// The device's own reference keeps the count at 1 or more in normal use, so zero is reached only
// after PnpStopDevice has given that reference up.
void UnlockDevice(DfuDeviceExtension* ext) {
  if (--ext->UsageCount == 0) {
    DebugPrintMsg(TraceOf(ext->Fdo), "UnlockDevice: setting StoppingEvent flag");
    ext->StoppingEvent.Set();
  }
}

NTSTATUS ForwardIrpAndWait(DeviceObject* fdo, Irp* irp) {
  DebugPrintMsg(TraceOf(fdo), "ForwardIrpAndWait");
  const NTSTATUS status = driver::ForwardAndWait(
      Extension(fdo), irp, [fdo] { DebugPrintMsg(TraceOf(fdo), "ForwardIrpAndWait: waiting for completion"); });
  if (status != STATUS_SUCCESS) DebugPrint(TraceOf(fdo), "ForwardIrpAndWait: completed %x", status);
  return status;
}

NTSTATUS UsbPnp(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrint(TraceOf(fdo), "PnP %I", irp);
  if (!LockDevice(ext)) return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: status = PnpStartDeviceHandler(fdo, irp); break;
    case IRP_MN_QUERY_REMOVE_DEVICE: status = PnpQueryRemoveDeviceHandler(fdo, irp); break;
    case IRP_MN_REMOVE_DEVICE: return RemoveDevice(fdo, irp, "PnpRemoveDeviceHandler");
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      ext->IoBlocked = 0;
      status = driver::PassDown(ext, irp);
      break;
    case IRP_MN_STOP_DEVICE: status = PnpStopDeviceHandler(fdo, irp); break;
    case IRP_MN_QUERY_STOP_DEVICE:
      // Open handles do not veto a stop.
      ext->IoBlocked = 1;
      status = driver::PassDown(ext, irp);
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      ext->IoBlocked = 0;
      status = driver::PassDown(ext, irp);
      break;
    case IRP_MN_QUERY_CAPABILITIES: status = PnpQueryCapabilitiesHandler(fdo, irp); break;
    case IRP_MN_QUERY_DEVICE_TEXT: status = PnpQueryDeviceTextHandler(fdo, irp); break;
    case IRP_MN_SURPRISE_REMOVAL: return RemoveDevice(fdo, irp, "PnpSurpriseRemovalHandler");
    default: status = driver::PassDown(ext, irp); break;
  }
  UnlockDevice(ext);
  return status;
}

// Blocks new I/O, waits until the other usage references are gone and marks the device stopped.
// With one other request in progress the count is 3: own, dispatcher's and that request's. The two
// releases leave 1, and that request's UnlockDevice reaches 0 and ends the wait. Calling this
// without the dispatcher's reference would break the count.
void PnpStopDevice(DfuDeviceExtension* ext) {
  ext->IoBlocked = 1;
  // A device that is not started leaves the count alone, so the dispatcher's reference is still
  // held on return, as on the full path.
  if (!ext->Started) return;
  ext->Stopping = 1;
  // The event stays set once signalled, so a previous stop would otherwise let this wait pass at
  // once. It is cleared before the releases, since either of them may set it.
  ext->StoppingEvent.Clear();
  // The dispatcher's reference and the device's own.
  UnlockDevice(ext);
  UnlockDevice(ext);
  KeWaitForSingleObject(ext->StoppingEvent, nullptr);
  DebugPrintMsg(TraceOf(ext->Fdo), "PnpStopDevice: All pending I/O completed");
  // Stopping must be cleared before the two LockDevice calls below, which would otherwise refuse
  // and leave the count at 0. They bring it back to 2, and the dispatcher's UnlockDevice then
  // leaves 1 for the next start.
  ext->Stopping = 0;
  StopDevice(ext);
  LockDevice(ext);
  LockDevice(ext);
}

void StopDevice(DfuDeviceExtension* ext) {
  DebugPrintMsg(TraceOf(ext->Fdo), "StopDevice");
  ext->Started = 0;
}

NTSTATUS UsbPower(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  DebugPrint(TraceOf(fdo), "Power %I", irp);
  return driver::PassPowerDown(ext, irp);
}

NTSTATUS UsbSystemControl(DeviceObject* fdo, Irp* irp) {
  DfuDeviceExtension* ext = Extension(fdo);
  if (ext->IoBlocked) return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  if (!LockDevice(ext)) return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  DebugPrintMsg(TraceOf(fdo), "SystemControl");
  const NTSTATUS status = driver::PassDown(ext, irp);
  UnlockDevice(ext);
  return status;
}

// Records the assigned port, memory range and interrupt in the extension. Having none is a success
// that leaves the earlier record untouched.
NTSTATUS RetrieveResources(DfuDeviceExtension* ext, const CmResourceList* translated) {
  if (translated == nullptr || translated->List.empty()) {
    DebugPrintMsg(TraceOf(ext->Fdo), "RetrieveResources: No allocated translated resources");
    return STATUS_SUCCESS;
  }
  const auto& partials = translated->List.front().PartialDescriptors;
  DebugPrint(TraceOf(ext->Fdo), "RetrieveResources: %d resource lists %d resources",
             static_cast<int>(translated->List.size()), static_cast<int>(partials.size()));
  DeviceResources& r = ext->DeviceResources;
  // Values from an earlier start are dropped first, as the Found flags also serve to detect
  // duplicates within this list.
  r = DeviceResources{};
  bool bad = false;
  for (const CmPartialResourceDescriptor& d : partials) {
    switch (d.Type) {
      case CmResourceTypePort:
        // Port and memory share one base and length, so only the first of either is kept and a
        // second makes the whole result an error. The inner break leaves only the switch, so the
        // remaining descriptors are still read.
        if (r.PortOrMemoryFound) {
          bad = true;
          break;
        }
        r.PortOrMemoryFound = 1;
        r.PortInIoSpace = (d.Flags & CM_RESOURCE_PORT_IO) != 0;
        // A port range without CM_RESOURCE_PORT_IO is reached through memory, so PortInIoSpace is
        // 0 and NeedsMapping 1; with the flag they are 1 and 0.
        r.NeedsMapping = !r.PortInIoSpace;
        r.BaseAddress = d.Port.Start;
        r.Length = d.Port.Length;
        DebugPrint(TraceOf(ext->Fdo), "RetrieveResources: Port %L Length %d NeedsMapping %d", r.BaseAddress, r.Length,
                   static_cast<int>(r.NeedsMapping));
        break;
      case CmResourceTypeInterrupt:
        // A repeated interrupt is no error: the last one overwrites those before it. The affinity
        // keeps its low 32 bits and the level its low 8.
        r.InterruptFound = 1;
        r.InterruptLevel = static_cast<uint8_t>(d.Interrupt.Level);
        r.InterruptVector = d.Interrupt.Vector;
        r.InterruptAffinity = static_cast<uint32_t>(d.Interrupt.Affinity);
        r.LatchedMode = (d.Flags & CM_RESOURCE_INTERRUPT_LATCHED) != 0;
        DebugPrint(TraceOf(ext->Fdo), "RetrieveResources: Interrupt vector %x IRQL %d Affinity %d Mode %d",
                   r.InterruptVector, static_cast<int>(r.InterruptLevel), r.InterruptAffinity, r.LatchedMode);
        break;
      case CmResourceTypeMemory:
        if (r.PortOrMemoryFound) {
          bad = true;
          break;
        }
        r.PortOrMemoryFound = 1;
        r.NeedsMapping = 1;
        r.BaseAddress = d.Memory.Start;
        r.Length = d.Memory.Length;
        DebugPrint(TraceOf(ext->Fdo), "RetrieveResources: Memory %L Length %d", r.BaseAddress, r.Length);
        break;
      default:
        DebugPrint(TraceOf(ext->Fdo), "RetrieveResources: Unrecognised resource type %d", static_cast<int>(d.Type));
        bad = true;
        break;
    }
  }
  // The error makes PnpStartDeviceHandler fail the start, though the descriptors that were
  // accepted stay recorded.
  return bad ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS;
}

}  // namespace tarnoset::orvask
