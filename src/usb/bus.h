#pragma once
// The USB bus driver: one physical device object per device that the
// backend reports, serving the internal requests of the USB driver
// interface (IOCTL_INTERNAL_USB_SUBMIT_URB, GET_PORT_STATUS, RESET_PORT,
// CYCLE_PORT) and the Plug and Play and power requests that reach the
// bottom of a stack.
//
// Internal requests always pend: the dispatch routine queues them and a bus
// thread of the device carries them out one at a time and completes them;
// a bulk or interrupt transfer it only starts, and that completes by itself,
// so a read that waits holds up neither a write nor a control request; so is
// a class request to an interface, which completes where its transfer ends.
// A bulk or interrupt transfer with nothing ahead of it (no request queued or
// in progress but transfers on other pipes), and an interface class request
// with nothing at all ahead of it, is started at once on the caller's thread;
// its completion may then come before the dispatch routine returns. The
// transfers of one pipe begin in the order they came; no request overtakes
// one sent before it but bulk transfers on other pipes.
// Cancelling a queued request completes it at once; cancelling the one in
// progress ends its transfer, after which it completes with STATUS_CANCELLED
// and URB status USBD_STATUS_CANCELED.
//
// Arrival and removal go to the PnP manager; the device object of a device
// that is gone is deleted when its removal request reaches it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/kernel.h"
#include "usb/backends/backend.h"
#include "usb/urb.h"

namespace tarnoset::usb {

class UsbBus final : public BackendListener {
 public:
  // Takes the backend's devices as they come, from now on.
  UsbBus(kernel::Kernel& kernel, UsbBackend& backend);
  // Reports every device gone and waits for the PnP manager; a device still
  // held open keeps its object, which then fails every request.
  ~UsbBus() override;
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // The physical device object on `port`, nullptr when none.
  kernel::DeviceObject* PhysicalDevice(uint32_t port);
  // The start request of the device on `port` (present or next to arrive)
  // completes with `status`: a bus that fails the start.
  void SetStartStatus(uint32_t port, kernel::NTSTATUS status);

  void OnArrival(std::shared_ptr<BackendDevice> device) override;
  void OnRemoval(uint32_t port) override;

  // Full-speed frame length in bit times.
  static constexpr uint32_t kFrameLength = kFullSpeedFrameLength;

 private:
  kernel::Kernel& kernel_;
  UsbBackend& backend_;
  kernel::DriverObject* driver_;
  std::mutex mutex_;
  std::map<uint32_t, std::weak_ptr<kernel::DeviceObject>> devices_;
  std::map<uint32_t, kernel::NTSTATUS> startStatus_;
  uint32_t nextName_ = 0;
};

}  // namespace tarnoset::usb
