#pragma once
// The record of one physical device of the bus: its queue of internal
// requests, the bus thread that carries them out one at a time, the bulk
// transfers under way and the selected configuration's pipes. Only bus.cpp
// (the dispatch routines and UsbBus) uses it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/kernel.h"
#include "usb/backends/backend.h"
#include "usb/urb.h"

namespace tarnoset::usb {

// Of an internal request: whether it carries a bulk or interrupt URB; of
// such a request, its pipe.
bool IsBulkUrb(kernel::Irp* irp);
UsbdPipeHandle PipeOf(kernel::Irp* irp);
// Whether it carries a class request to an interface (the DFU requests) that
// the transfer's own end completes (see StartControl); one longer than
// wLength allows goes the way of every other request and is refused there.
bool IsInterfaceClassUrb(kernel::Irp* irp);

class PdoExtension final : public kernel::DeviceExtension {
 public:
  PdoExtension(kernel::Kernel& kernel, std::shared_ptr<BackendDevice> backendDevice, kernel::NTSTATUS start);
  ~PdoExtension() override;

  void Start(kernel::Kernel& kernel);
  // Stops the bus thread; requests still queued fail.
  void Shutdown();

  // A bulk or interrupt transfer, or an interface class request, is only
  // started, on the bus thread or on the caller's (see
  // BusInternalDeviceControl), and completes by itself, so that a read
  // waiting for its answer holds up neither a write on the other pipe nor a
  // control request. With `mutex` held: registers `irp` (IsBulkUrb or
  // IsInterfaceClassUrb) as being started; one start at a time on a pipe, so
  // that transfers begin in the order they came.
  void BeginStart(kernel::Irp* irp);
  // Starts a transfer registered by BeginStart (without `mutex`).
  void StartTransfer(kernel::Irp* irp);
  // With `mutex` held: whether `irp` may start on the caller's thread. A
  // bulk transfer: nothing on its pipe, and no other request, is ahead. An
  // interface class request: nothing at all is ahead, so the bus thread
  // would take it at once.
  bool MayStartHere(kernel::Irp* irp) const;
  // Cancels a transfer started by StartTransfer and still under way; false
  // when `irp` is none.
  bool CancelInFlight(kernel::Irp* irp);

  static void Fail(kernel::Irp* irp, kernel::NTSTATUS status, USBD_STATUS urbStatus);

  std::shared_ptr<BackendDevice> device;
  const DeviceInfo info;
  int64_t frameOrigin = 0;
  std::atomic<kernel::NTSTATUS> startStatus;
  std::atomic<bool> missing{false};
  std::atomic<bool> removed{false};

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<kernel::Irp*> queue;
  kernel::Irp* active = nullptr;
  bool stopping = false;
  kernel::Event cancelActive;

 private:
  // With `mutex` held.
  void EndStart(UsbdPipeHandle pipe);
  // With `mutex` held: whether the bus thread may take the request at the
  // head of the queue now. A bulk transfer waits for the start of the one
  // before it on its pipe; any other request for every start.
  bool MayTakeFront() const;
  bool FindPipe(UsbdPipeHandle handle, UsbdPipeInformation* pipe);
  // A URB that names no pipe of the configuration fails as any other
  // request.
  void StartBulk(kernel::Irp* irp, Urb& urb);
  // The end of a transfer started by StartBulk or (`control`) StartControl:
  // completes its request, on the thread the end came on.
  void TransferDone(kernel::Irp* irp, const TransferResult& result, bool control);
  // A class request to an interface (the DFU requests): started on the
  // caller's thread when nothing is ahead of it, else on the bus thread, and
  // completed by the transfer's own end, on the backend's thread, instead of
  // the bus thread waiting for it and then completing it. Nothing else is
  // taken from the queue, nor started on a caller's thread, until it ends.
  void StartControl(kernel::Irp* irp, Urb& urb);

  void Run(kernel::Kernel& kernel);
  kernel::NTSTATUS Process(kernel::Kernel& kernel, kernel::Irp* irp, bool* cycle);
  kernel::NTSTATUS SubmitUrb(kernel::Kernel& kernel, Urb& urb);
  kernel::NTSTATUS SelectConfiguration(kernel::Kernel& kernel, Urb& urb);
  TransferResult Control(kernel::Kernel& kernel, const SetupPacket& setup, void* data);
  // Starts a transfer and waits for its end, or for a cancel of the request
  // in progress, which withdraws the transfer and still waits for its end:
  // the buffer is the caller's again only after the callback.
  TransferResult Await(kernel::Kernel& kernel,
                       const std::function<std::shared_ptr<PendingTransfer>(TransferCallback)>& start);

  kernel::ThreadHandle thread;
  struct InFlight {
    std::shared_ptr<PendingTransfer> transfer;
    bool cancel = false;
  };
  std::map<kernel::Irp*, InFlight> inflight;  // bulk transfers under way
  bool controlBusy = false;                   // a StartControl request is under way
  int starting = 0;                           // bulk transfers being started
  std::map<UsbdPipeHandle, int> startingOn;   // the same, by pipe
  std::condition_variable drained;

  // The selected configuration: written on the bus thread, read by the
  // starts of bulk transfers.
  std::mutex pipesMutex;
  std::map<UsbdPipeHandle, UsbdPipeInformation> pipes;
  uintptr_t nextHandle = 1;
};

}  // namespace tarnoset::usb
