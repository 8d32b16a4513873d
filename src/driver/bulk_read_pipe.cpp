// The read pipe of the second-stage driver: bulk IN transfers posted ahead
// of the reads, what they keep, and the reads that take it.

#include <algorithm>
#include <cstring>

#include "common/little_endian.h"
#include "driver/bulk_pipes.h"
#include "driver/bulk_stage.h"
#include "usb/usbd.h"

namespace tarnoset::bulkpipes {

using namespace kernel;
using namespace usb;

namespace {

NTSTATUS PostedReadDone(DeviceObject*, Irp* irp, void* context) {
  auto* read = static_cast<PostedRead*>(context);
  StageExtension* ext = read->ext;
  const auto& r = read->urb->UrbBulkOrInterruptTransfer;
  read->status = BulkStatus(irp->IoStatus.Status, read->urb->UrbHeader.Status);
  // A transfer withdrawn part-way keeps what had come.
  read->bytes = read->status == STATUS_SUCCESS || read->status == STATUS_CANCELLED
                    ? std::min(r.TransferBufferLength, read->length)
                    : 0;
  // From here on the reader may free the record.
  read->ended.Set();
  EndTransfer(ext);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A bulk IN transfer of `length` bytes, not yet sent; nullptr on no memory.
std::shared_ptr<PostedRead> NewRead(StageExtension* ext, uint32_t length) {
  Kernel& kernel = ext->Fdo->kernel();
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return nullptr;
  std::shared_ptr<PostedRead> read(kernel.pool().New<PostedRead>(kTag, kernel), PoolDeleter{});
  if (!read) return nullptr;
  read->ext = ext;
  read->length = length;
  read->irp = IoAllocateIrp(kernel, lower->StackSize);
  read->urb.reset(kernel.pool().New<Urb>(kTag));
  read->buffer = AllocateBytes(kernel, NonPagedPool, std::max<uint32_t>(length, 1), kTag);
  if (read->irp == nullptr || !read->urb || !read->buffer) return nullptr;
  UsbBuildInterruptOrBulkTransferRequest(read->urb.get(), ext->pipes[kReadPipe], read->buffer.get(), length,
                                         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  return read;
}

// Sends reads made by NewRead, in their order; called without the file's
// lock (a request may complete before IoCallDriver returns).
void Send(StageExtension* ext, const std::vector<std::shared_ptr<PostedRead>>& reads) {
  for (const std::shared_ptr<PostedRead>& read : reads) {
    DeviceObject* lower = ext->LowerDevice;
    if (lower == nullptr || !BeginTransfer(ext)) {
      read->status = STATUS_DEVICE_NOT_CONNECTED;
      read->ended.Set();
      continue;
    }
    SendUrb(lower, read->irp, read->urb.get(), &PostedReadDone, read.get());
  }
}

// Posts what the announced answer still holds, up to `depth`; with the
// file's lock held. The reads returned are for Send.
std::vector<std::shared_ptr<PostedRead>> TopUp(StageExtension* ext, PipeFile* file, size_t depth = kReadAheadDepth) {
  std::vector<std::shared_ptr<PostedRead>> made;
  while (!file->aborted && !file->plan.empty() && file->reads.size() < depth) {
    std::shared_ptr<PostedRead> read = NewRead(ext, file->plan.front().length);
    if (!read) {
      // Out of memory: the rest is read as it is asked for.
      file->plan.clear();
      break;
    }
    file->reads.push_back(read);
    made.push_back(std::move(read));
    if (--file->plan.front().count == 0) file->plan.pop_front();
  }
  return made;
}

// With the file's lock held: up to `length` bytes of the reads that have
// ended, oldest first, into `out`. True when the read has its answer: bytes
// (`*moved`), an empty transfer, or a failure (`*failed`, told only to a
// read that has no bytes yet).
bool Gather(PipeFile* file, uint8_t* out, uint32_t length, uint32_t* moved, NTSTATUS* failed) {
  *moved = 0;
  *failed = STATUS_SUCCESS;
  while (!file->reads.empty() && *moved < length) {
    PostedRead& read = *file->reads.front();
    if (!read.ended.Read()) break;
    // A transfer cancelled by a withdrawal is no failure of the read.
    if (read.status == STATUS_SUCCESS || read.status == STATUS_CANCELLED) {
      const uint32_t n = std::min(read.bytes - read.taken, length - *moved);
      if (n > 0) std::memcpy(out + *moved, read.buffer.get() + read.taken, n);
      read.taken += n;
      *moved += n;
      if (read.taken == read.bytes) {
        const bool empty = read.status == STATUS_SUCCESS && read.bytes == 0;
        file->reads.pop_front();
        if (empty && *moved == 0) return true;
      }
      continue;
    }
    if (*moved > 0) break;
    *failed = read.status;
    file->reads.pop_front();
    return true;
  }
  return *moved > 0;
}

}  // namespace

// The reads of the file that are still under way, the announced answer
// dropped. With the file's lock held.
std::vector<std::shared_ptr<PostedRead>> Outstanding(PipeFile* file) {
  file->plan.clear();
  std::vector<std::shared_ptr<PostedRead>> live;
  for (const std::shared_ptr<PostedRead>& read : file->reads) {
    if (!read->ended.Read()) live.push_back(read);
  }
  return live;
}

// Cancels reads under way (their requests end by themselves soon after);
// without the file's lock. `wait`: returns once all have ended.
void Cancel(const std::vector<std::shared_ptr<PostedRead>>& live, bool wait) {
  for (const std::shared_ptr<PostedRead>& read : live) IoCancelIrp(read->irp);
  if (!wait) return;
  for (const std::shared_ptr<PostedRead>& read : live) KeWaitForSingleObject(read->ended, nullptr);
}

// Withdraws everything posted on the file. What had come before a read
// ended stays for the next read.
void Withdraw(PipeFile* file, bool wait) {
  std::vector<std::shared_ptr<PostedRead>> live;
  {
    std::lock_guard lock(file->mutex);
    live = Outstanding(file);
  }
  Cancel(live, wait);
}

// One read of the read pipe: the bytes that reads posted ahead have kept,
// else the next transfer's, waited for within the file's limit. A read that
// ends early withdraws every transfer still under way on the file.
NTSTATUS ReadPipe(StageExtension* ext, PipeFile* file, uint8_t* out, uint32_t length, uint32_t limitMs,
                  uint32_t* moved) {
  Kernel& kernel = ext->Fdo->kernel();
  // An absolute time on the kernel's clock.
  const int64_t deadline = kernel.clock().Now() + int64_t{limitMs} * kUnitsPerMs;
  for (;;) {
    NTSTATUS failed = STATUS_SUCCESS;
    bool answered;
    std::shared_ptr<PostedRead> oldest;
    std::vector<std::shared_ptr<PostedRead>> made;
    {
      std::lock_guard lock(file->mutex);
      answered = Gather(file, out, length, moved, &failed);
      // The announced reads first; one of this read's own length when
      // nothing is announced.
      made = TopUp(ext, file);
      if (!answered && file->reads.empty()) {
        std::shared_ptr<PostedRead> read = NewRead(ext, length);
        if (!read) return STATUS_INSUFFICIENT_RESOURCES;
        file->reads.push_back(read);
        made.push_back(std::move(read));
      }
      if (!answered) oldest = file->reads.front();
    }
    Send(ext, made);
    if (answered) {
      // After a failure on the pipe the rest of the answer cannot come.
      if (failed != STATUS_SUCCESS) Withdraw(file, true);
      return failed;
    }
    DispatcherObject* objects[3] = {&oldest->ended, &ext->removing, &file->cancel};
    const NTSTATUS wait = KeWaitForMultipleObjects(objects, WaitAny, limitMs == kNoTimeLimit ? nullptr : &deadline);
    if (wait == STATUS_WAIT_0) continue;
    Withdraw(file, true);
    if (wait == STATUS_WAIT_0 + 1) return STATUS_DEVICE_NOT_CONNECTED;
    if (wait == STATUS_WAIT_0 + 2) return STATUS_CANCELLED;
    // Bytes that came while the transfers were withdrawn are this read's.
    std::lock_guard lock(file->mutex);
    Gather(file, out, length, moved, &failed);
    return *moved > 0 ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
  }
}

// IOCTL_PIPE_READ_AHEAD on the read pipe.
NTSTATUS AnnounceAnswer(StageExtension* ext, PipeFile* file, const uint8_t* input, uint32_t inputLength) {
  if (file->pipe != kReadPipe) return STATUS_INVALID_DEVICE_REQUEST;
  if (inputLength % 8 != 0 || inputLength / 8 > kMaxReadAheadSteps) return STATUS_INVALID_PARAMETER;
  std::deque<ReadAheadStep> plan;
  for (uint32_t at = 0; at < inputLength; at += 8) {
    const ReadAheadStep step{LoadLe32(input + at), LoadLe32(input + at + 4)};
    if (step.count == 0 || step.length == 0 || step.length > kMaxReadAheadLength) return STATUS_INVALID_PARAMETER;
    plan.push_back(step);
  }
  if (ext->IoBlocked) return STATUS_DEVICE_NOT_CONNECTED;
  {
    std::lock_guard lock(file->mutex);
    if (file->aborted) return STATUS_CANCELLED;
    if (file->busy) return STATUS_DEVICE_BUSY;
  }
  // Reads still posted for an earlier answer that was not taken whole (an
  // exchange that failed part-way) would take this answer's first bytes:
  // they are withdrawn. Whatever they brought stays for the next read.
  Withdraw(file, true);
  {
    std::lock_guard lock(file->mutex);
    std::erase_if(file->reads, [](const std::shared_ptr<PostedRead>& read) {
      return read->ended.Read() && (read->status == STATUS_SUCCESS || read->status == STATUS_CANCELLED) &&
             read->taken == read->bytes;
    });
    if (plan.empty()) return STATUS_SUCCESS;
    // Bytes of an earlier answer still here: the reads go on as they are
    // asked for.
    if (!file->reads.empty()) return STATUS_DEVICE_BUSY;
    // Posted behind the command's write, or by the first read.
    file->plan = std::move(plan);
  }
  return STATUS_SUCCESS;
}

// A write has gone down: the first reads of an answer announced on the read
// pipe follow it.
void PostBehindWrite(StageExtension* ext) {
  std::vector<std::shared_ptr<PostedRead>> made;
  {
    std::lock_guard lock(ext->transfersMutex);
    PipeFile* file = ext->readFile;
    if (file == nullptr) return;
    std::lock_guard fileLock(file->mutex);
    made = TopUp(ext, file, kPostedBehindWrite);
  }
  Send(ext, made);
}

}  // namespace tarnoset::bulkpipes
