// The write pipe of the second-stage driver: overlapped writes, each a bulk
// OUT transfer sent at once behind those under way.

#include <algorithm>

#include "driver/bulk_pipes.h"
#include "driver/bulk_stage.h"
#include "usb/usbd.h"

namespace tarnoset::bulkpipes {

using namespace kernel;
using namespace usb;

namespace {

NTSTATUS PostedWriteDone(DeviceObject*, Irp* irp, void* context) {
  auto* done = static_cast<PostedWrite*>(context);
  StageExtension* ext = done->ext;
  PipeFile* file = done->file;
  NTSTATUS status = BulkStatus(irp->IoStatus.Status, done->urb->UrbHeader.Status);
  const auto& r = done->urb->UrbBulkOrInterruptTransfer;
  const uintptr_t bytes = status == STATUS_SUCCESS ? std::min(r.TransferBufferLength, done->length) : 0;
  std::shared_ptr<PostedWrite> write;
  std::vector<std::shared_ptr<PostedWrite>> later;
  {
    std::lock_guard lock(file->mutex);
    auto it = std::find_if(file->writes.begin(), file->writes.end(),
                           [done](const std::shared_ptr<PostedWrite>& w) { return w.get() == done; });
    write = std::move(*it);
    file->writes.erase(it);
    // Ended early (a cancel, the removal, a failure ahead): as its ender says.
    if (status != STATUS_SUCCESS && write->endedBy != STATUS_SUCCESS) status = write->endedBy;
    if (status != STATUS_SUCCESS) {
      // The bytes of the writes behind it must not follow a gap: they end
      // cancelled (or as the device went, when it went).
      const NTSTATUS behind = status == STATUS_DEVICE_NOT_CONNECTED ? status : STATUS_CANCELLED;
      for (const std::shared_ptr<PostedWrite>& w : file->writes) {
        if (w->endedBy == STATUS_SUCCESS) w->endedBy = behind;
      }
      later.assign(file->writes.begin(), file->writes.end());
    }
    if (file->writes.empty()) file->idle.Set();
  }
  // From here on the file may be gone (once the writes behind have ended).
  Complete(write->request, status, bytes);
  Cancel(later);
  EndTransfer(ext);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The writes of the file still under way, each to end with `reason` unless
// something else already ends it; for Cancel, without the lock.
std::vector<std::shared_ptr<PostedWrite>> EndWrites(PipeFile* file, NTSTATUS reason) {
  std::lock_guard lock(file->mutex);
  for (const std::shared_ptr<PostedWrite>& write : file->writes) {
    if (write->endedBy == STATUS_SUCCESS) write->endedBy = reason;
  }
  return {file->writes.begin(), file->writes.end()};
}

void Cancel(const std::vector<std::shared_ptr<PostedWrite>>& writes) {
  for (const std::shared_ptr<PostedWrite>& write : writes) IoCancelIrp(write->irp);
}

// One write: a bulk OUT transfer of the caller's own bytes (the request is
// direct I/O), sent at once behind those under way. Its request pends until
// the transfer ends, and is completed only then, whatever ends it (the
// answer, a cancel, a failure ahead, the device going): the bus and its
// backend are done with the bytes before their owner hears of the end.
NTSTATUS WritePipe(StageExtension* ext, PipeFile* file, Irp* request, uint32_t length) {
  Kernel& kernel = ext->Fdo->kernel();
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return Complete(request, STATUS_DEVICE_NOT_CONNECTED);
  std::shared_ptr<PostedWrite> write(kernel.pool().New<PostedWrite>(kTag), PoolDeleter{});
  if (!write) return Complete(request, STATUS_INSUFFICIENT_RESOURCES);
  write->ext = ext;
  write->file = file;
  write->request = request;
  write->length = length;
  write->irp = IoAllocateIrp(kernel, lower->StackSize);
  write->urb.reset(kernel.pool().New<Urb>(kTag));
  if (write->irp == nullptr || !write->urb) return Complete(request, STATUS_INSUFFICIENT_RESOURCES);
  UsbBuildInterruptOrBulkTransferRequest(write->urb.get(), ext->pipes[kWritePipe],
                                         MmGetSystemAddressForMdlSafe(request->MdlAddress), length,
                                         USBD_TRANSFER_DIRECTION_OUT);
  NTSTATUS refused = STATUS_SUCCESS;
  {
    // Counted and listed together, so that a removal either finds the write
    // or keeps it from starting.
    std::lock_guard lock(ext->transfersMutex);
    std::lock_guard fileLock(file->mutex);
    if (ext->IoBlocked) {
      refused = STATUS_DEVICE_NOT_CONNECTED;
    } else if (file->aborted) {
      refused = STATUS_CANCELLED;
    } else if (file->writes.size() >= kWritesInFlight) {
      refused = STATUS_DEVICE_BUSY;
    } else {
      ++ext->transfers;
      file->writes.push_back(write);
      file->idle.Clear();
    }
  }
  if (refused != STATUS_SUCCESS) return Complete(request, refused);
  IoMarkIrpPending(request);
  SendUrb(lower, write->irp, write->urb.get(), &PostedWriteDone, write.get());
  PostBehindWrite(ext);
  return STATUS_PENDING;
}

}  // namespace tarnoset::bulkpipes
