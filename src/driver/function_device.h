#pragma once
// What the function drivers of this host (Orvask and the second-stage bulk
// driver) share of a device's life: their place above the bus's physical
// device, its device interface, passing requests down, and the removal that
// takes the device object out of the stack.

#include <atomic>
#include <functional>

#include "kernel/kernel.h"

namespace tarnoset::driver {

// The part of a functional device object's extension that its place in the
// stack needs.
struct FunctionDevice : kernel::DeviceExtension {
  kernel::DeviceObject* Fdo = nullptr;
  std::atomic<kernel::DeviceObject*> LowerDevice{nullptr};
  kernel::UnicodeString InterfaceLinkName;
};

// Of AddDevice, once the device object `ext` belongs to exists (ext->Fdo
// set): registers its device interface of `interfaceClass` on
// `physicalDevice` and attaches it above. On failure the device object is
// deleted and the status says why (STATUS_NO_SUCH_DEVICE: nothing to attach
// to). `registered` runs between the two steps.
kernel::NTSTATUS AttachFunctionDevice(FunctionDevice* ext, kernel::DeviceObject* physicalDevice,
                                      const kernel::Guid& interfaceClass, const std::function<void()>& registered = {});

// Passes `irp` on to the device below; without one it completes with
// STATUS_DEVICE_NOT_CONNECTED.
kernel::NTSTATUS PassDown(FunctionDevice* ext, kernel::Irp* irp);
// The same for a power request (the next power request may start).
kernel::NTSTATUS PassPowerDown(FunctionDevice* ext, kernel::Irp* irp);
// Sends `irp` down and waits for the drivers below; the request is then the
// caller's to complete. `waiting` runs when it has to wait.
kernel::NTSTATUS ForwardAndWait(FunctionDevice* ext, kernel::Irp* irp, const std::function<void()>& waiting = {});

// The end of a removal, once the driver has stopped its own I/O: passes the
// request down, disables and frees the device interface, detaches from the
// device below and deletes the device object. Returns the status the lower
// drivers gave.
kernel::NTSTATUS DetachAndDelete(FunctionDevice* ext, kernel::Irp* irp);

}  // namespace tarnoset::driver
