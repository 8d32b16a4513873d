#include "driver/function_device.h"

namespace tarnoset::driver {

using namespace kernel;

namespace {

NTSTATUS NotConnected(Irp* irp) {
  irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_DEVICE_NOT_CONNECTED;
}

NTSTATUS SignalCompletion(DeviceObject*, Irp*, void* context) {
  static_cast<Event*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS AttachFunctionDevice(FunctionDevice* ext, DeviceObject* physicalDevice, const Guid& interfaceClass,
                              const std::function<void()>& registered) {
  NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, &interfaceClass, nullptr, &ext->InterfaceLinkName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(ext->Fdo);
    return status;
  }
  if (registered) registered();
  ext->LowerDevice = IoAttachDeviceToDeviceStack(ext->Fdo, physicalDevice);
  if (ext->LowerDevice == nullptr) {
    // Nothing to send requests to: the device cannot work.
    ext->InterfaceLinkName.Free();
    IoDeleteDevice(ext->Fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PassDown(FunctionDevice* ext, Irp* irp) {
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return NotConnected(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS PassPowerDown(FunctionDevice* ext, Irp* irp) {
  PoStartNextPowerIrp(irp);
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return NotConnected(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower, irp);
}

NTSTATUS ForwardAndWait(FunctionDevice* ext, Irp* irp, const std::function<void()>& waiting) {
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  Event event(ext->Fdo->kernel(), NotificationEvent, false);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &SignalCompletion, &event, true, true, true);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    if (waiting) waiting();
    KeWaitForSingleObject(event, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

NTSTATUS DetachAndDelete(FunctionDevice* ext, Irp* irp) {
  DeviceObject* fdo = ext->Fdo;
  const NTSTATUS status = PassDown(ext, irp);
  IoSetDeviceInterfaceState(fdo->kernel(), &ext->InterfaceLinkName, false);
  ext->InterfaceLinkName.Free();
  if (DeviceObject* lower = ext->LowerDevice.exchange(nullptr)) IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  return status;
}

}  // namespace tarnoset::driver
