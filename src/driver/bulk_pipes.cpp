// The second-stage device's driver: entry, one functional device object per
// device, start (select the configuration, find the two bulk pipes), the pipe
// files and their transfers, removal.

#include "driver/bulk_pipes.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/little_endian.h"
#include "usb/urb.h"
#include "usb/usbd.h"

namespace tarnoset::bulkpipes {

using namespace kernel;
using namespace usb;

namespace {

constexpr uint32_t kTag = MakeTag("Pipe");
constexpr uint8_t kVendorClass = 0xFF;
// Limit of the driver's own requests at start (descriptors, configuration).
constexpr int64_t kSetupLimitMs = 5000;

enum Pipe : int { kControlFile = -1, kReadPipe = 0, kWritePipe = 1 };

// Reads posted ahead on the read pipe (at most this many at a time, posted
// or holding bytes not yet read).
constexpr size_t kReadAheadDepth = 8;
// Posted behind a write: the first reads of an announced answer. They go
// down behind the command (or a piece of its data), while it is on the bus;
// posted before it they would hold it up. The reads post the rest.
constexpr size_t kPostedBehindWrite = 2;
constexpr uint32_t kMaxReadAheadSteps = 16;
constexpr uint32_t kMaxReadAheadLength = 65536;
// Writes under way on the write pipe at most.
constexpr size_t kWritesInFlight = 4;

struct StageExtension;
struct PipeFile;

// One write of the write pipe: its request pends until its bulk OUT
// transfer ends.
struct PostedWrite {
  PostedWrite() = default;
  ~PostedWrite() { IoFreeIrp(irp); }
  PostedWrite(const PostedWrite&) = delete;
  PostedWrite& operator=(const PostedWrite&) = delete;

  StageExtension* ext = nullptr;
  PipeFile* file = nullptr;
  Irp* request = nullptr;  // the write
  Irp* irp = nullptr;      // its transfer
  PoolPtr<Urb> urb;
  uint32_t length = 0;
  // Under the file's mutex: why the transfer is being ended early (set
  // before it is cancelled); STATUS_SUCCESS while nothing ends it.
  NTSTATUS endedBy = STATUS_SUCCESS;
};

// One bulk IN transfer of the read pipe: posted ahead of the read that will
// take its bytes, or on behalf of a read that found nothing posted. It keeps
// what it brought until reads have taken all of it.
struct PostedRead {
  explicit PostedRead(Kernel& kernel) : ended(kernel, NotificationEvent, false) {}
  ~PostedRead() { IoFreeIrp(irp); }
  PostedRead(const PostedRead&) = delete;
  PostedRead& operator=(const PostedRead&) = delete;

  StageExtension* ext = nullptr;
  Irp* irp = nullptr;
  PoolPtr<Urb> urb;
  PoolBytes buffer;
  uint32_t length = 0;
  // Written before `ended` is set; read only once it is.
  NTSTATUS status = STATUS_PENDING;
  uint32_t bytes = 0;
  Event ended;
  // Under the file's mutex: the bytes already handed to reads.
  uint32_t taken = 0;
};

// `count` reads of `length` bytes each: the answer of a command, as its
// sender announced it.
struct ReadAheadStep {
  uint32_t count;
  uint32_t length;
};

// The state of one open file.
struct PipeFile {
  int pipe = kControlFile;
  std::mutex mutex;
  bool busy = false;
  bool aborted = false;
  uint32_t limitMs = kNoTimeLimit;
  Event cancel;
  // Read pipe: transfers under way or holding bytes, oldest first (bulk IN
  // transfers on one endpoint end in this order), and what is still to be
  // posted of the announced answer.
  std::deque<std::shared_ptr<PostedRead>> reads;
  std::deque<ReadAheadStep> plan;
  // Write pipe: the writes under way, oldest first (bulk OUT transfers on
  // one endpoint end in this order); `idle` is set while there are none.
  std::deque<std::shared_ptr<PostedWrite>> writes;
  Event idle;
};

struct StageExtension : DeviceExtension {
  DeviceObject* Fdo = nullptr;
  std::atomic<DeviceObject*> LowerDevice{nullptr};
  UnicodeString InterfaceLinkName;
  std::atomic<bool> Started{false};
  std::atomic<bool> IoBlocked{true};
  UsbdPipeHandle pipes[2] = {0, 0};
  std::atomic<bool> pipeOpen[2] = {false, false};
  std::atomic<int> openFiles{0};
  // Set from the removal on: transfers in progress end, new ones fail.
  Event removing;
  // Guards `transfers`, `readFile` and the test of IoBlocked before a
  // transfer starts.
  std::mutex transfersMutex;
  std::condition_variable transfersCv;
  // Reads and writes in progress, and bulk IN transfers posted ahead.
  int transfers = 0;
  PipeFile* readFile = nullptr;   // the open read pipe, if any
  PipeFile* writeFile = nullptr;  // the open write pipe, if any
};

StageExtension* Ext(DeviceObject* device) { return device->Extension<StageExtension>(); }

NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(StageExtension* ext, Irp* irp) {
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS SignalCompletion(DeviceObject*, Irp*, void* context) {
  static_cast<Event*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(StageExtension* ext, Irp* irp) {
  DeviceObject* lower = ext->LowerDevice;
  if (lower == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  Event event(ext->Fdo->kernel(), NotificationEvent, false);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &SignalCompletion, &event, true, true, true);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

enum class Ended { kCompleted, kTimedOut, kCancelled, kRemoved };

// Sends a URB down and waits for it, for at most `limitMs` (kNoTimeLimit:
// no limit) or until `cancel` or the removal. A request that does not
// complete by itself is cancelled and waited for: it never stays behind.
Ended SubmitUrb(StageExtension* ext, Urb* urb, uint32_t limitMs, Event* cancel, NTSTATUS* status) {
  DeviceObject* lower = ext->LowerDevice;
  *status = STATUS_DEVICE_NOT_CONNECTED;
  if (lower == nullptr) return Ended::kCompleted;
  Kernel& kernel = ext->Fdo->kernel();
  Event completed(kernel, NotificationEvent, false);
  IoStatusBlock statusBlock;
  Irp* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, true,
                                           &completed, &statusBlock);
  if (irp == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return Ended::kCompleted;
  }
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  const NTSTATUS sent = IoCallDriver(lower, irp);
  if (sent != STATUS_PENDING) {
    *status = sent;
    return Ended::kCompleted;
  }
  DispatcherObject* objects[3] = {&completed, &ext->removing, cancel};
  const size_t count = cancel != nullptr ? 3 : 2;
  const int64_t limit = RelativeMs(limitMs);
  const NTSTATUS wait =
      KeWaitForMultipleObjects(std::span(objects, count), WaitAny, limitMs == kNoTimeLimit ? nullptr : &limit);
  if (wait == STATUS_WAIT_0) {
    *status = statusBlock.Status;
    return Ended::kCompleted;
  }
  IoCancelIrp(irp);
  KeWaitForSingleObject(completed, nullptr);
  *status = statusBlock.Status;
  if (wait == STATUS_WAIT_0 + 1) return Ended::kRemoved;
  if (wait == STATUS_WAIT_0 + 2) return Ended::kCancelled;
  return Ended::kTimedOut;
}

// A descriptor read of `size` bytes; the bytes read, or -1.
int64_t ReadDescriptor(StageExtension* ext, uint8_t type, std::vector<uint8_t>* bytes, uint32_t size) {
  PoolPtr<Urb> urb(ext->Fdo->kernel().pool().New<Urb>(kTag));
  if (!urb) return -1;
  bytes->assign(size, 0);
  UsbBuildGetDescriptorRequest(urb.get(), type, 0, 0, bytes->data(), size);
  NTSTATUS status;
  if (SubmitUrb(ext, urb.get(), kSetupLimitMs, nullptr, &status) != Ended::kCompleted || !NT_SUCCESS(status) ||
      !USBD_SUCCESS(urb->UrbHeader.Status)) {
    return -1;
  }
  const uint32_t got = std::min(urb->UrbControlDescriptorRequest.TransferBufferLength, size);
  bytes->resize(got);
  return got;
}

// Selects the configuration and finds the first bulk IN and bulk OUT pipes
// of the vendor interface.
NTSTATUS SelectConfiguration(StageExtension* ext) {
  std::vector<uint8_t> header;
  if (ReadDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, 9) < 9) return STATUS_UNSUCCESSFUL;
  const uint16_t total = LoadLe16(header.data() + 2);
  std::vector<uint8_t> configuration;
  if (total < 9 || ReadDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, &configuration, total) < total) {
    return STATUS_UNSUCCESSFUL;
  }
  UsbdInterfaceListEntry list[1] = {
      {USBD_ParseConfigurationDescriptorEx(configuration, nullptr, -1, -1, kVendorClass, -1, -1), nullptr}};
  if (list[0].InterfaceDescriptor == nullptr) return STATUS_NO_SUCH_DEVICE;
  PoolPtr<Urb> urb = USBD_CreateConfigurationRequestEx(ext->Fdo->kernel(), configuration, std::span(list, 1));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  if (SubmitUrb(ext, urb.get(), kSetupLimitMs, nullptr, &status) != Ended::kCompleted || !NT_SUCCESS(status) ||
      !USBD_SUCCESS(urb->UrbHeader.Status)) {
    return STATUS_UNSUCCESSFUL;
  }
  ext->pipes[kReadPipe] = 0;
  ext->pipes[kWritePipe] = 0;
  const UsbdInterfaceInformation& interface0 = *list[0].Interface;
  for (uint32_t i = 0; i < interface0.NumberOfPipes && i < interface0.Pipes.size(); ++i) {
    const UsbdPipeInformation& pipe = interface0.Pipes[i];
    if (pipe.PipeType != UsbdPipeTypeBulk) continue;
    const int which = (pipe.EndpointAddress & 0x80) != 0 ? kReadPipe : kWritePipe;
    if (ext->pipes[which] == 0) ext->pipes[which] = pipe.PipeHandle;
  }
  if (ext->pipes[kReadPipe] == 0 || ext->pipes[kWritePipe] == 0) return STATUS_DEVICE_CONFIGURATION_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS StartDevice(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  NTSTATUS status = ForwardAndWait(ext, irp);
  if (NT_SUCCESS(status)) status = SelectConfiguration(ext);
  if (NT_SUCCESS(status)) {
    ext->Started = true;
    ext->IoBlocked = false;
    IoSetDeviceInterfaceState(fdo->kernel(), &ext->InterfaceLinkName, true);
  }
  return Complete(irp, status, irp->IoStatus.Information);
}

// The status of a bulk transfer that its request completed with.
NTSTATUS BulkStatus(NTSTATUS sent, USBD_STATUS urbStatus) {
  if (NT_SUCCESS(sent) && USBD_SUCCESS(urbStatus)) return STATUS_SUCCESS;
  if (urbStatus == USBD_STATUS_DEVICE_GONE || sent == STATUS_DEVICE_NOT_CONNECTED) return STATUS_DEVICE_NOT_CONNECTED;
  if (sent == STATUS_CANCELLED) return STATUS_CANCELLED;
  return STATUS_UNSUCCESSFUL;
}

void EndTransfer(StageExtension* ext) {
  std::lock_guard lock(ext->transfersMutex);
  if (--ext->transfers == 0) ext->transfersCv.notify_all();
}

// False (nothing counted) once the device takes no more transfers.
bool BeginTransfer(StageExtension* ext) {
  std::lock_guard lock(ext->transfersMutex);
  if (ext->IoBlocked) return false;
  ++ext->transfers;
  return true;
}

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

// Sends a driver-owned request carrying `urb` down; `done` ends it.
void SendUrb(DeviceObject* lower, Irp* irp, Urb* urb, IoCompletionRoutine done, void* context) {
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, done, context, true, true, true);
  IoCallDriver(lower, irp);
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

void PostBehindWrite(StageExtension* ext);

// One write: a bulk OUT transfer, sent at once behind those under way; its
// request pends until the transfer ends.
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
                                         length > 0 ? request->SystemBuffer : nullptr, length,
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

// Blocks new transfers, ends those in progress and waits for them.
void StopTransfers(StageExtension* ext) {
  std::vector<std::shared_ptr<PostedRead>> live;
  std::vector<std::shared_ptr<PostedWrite>> writes;
  {
    std::lock_guard lock(ext->transfersMutex);
    ext->IoBlocked = true;
    if (ext->readFile != nullptr) {
      std::lock_guard fileLock(ext->readFile->mutex);
      live = Outstanding(ext->readFile);
    }
    if (ext->writeFile != nullptr) writes = EndWrites(ext->writeFile, STATUS_DEVICE_NOT_CONNECTED);
  }
  ext->removing.Set();
  Cancel(live, false);
  Cancel(writes);
  std::unique_lock lock(ext->transfersMutex);
  ext->transfersCv.wait(lock, [ext] { return ext->transfers == 0; });
}

NTSTATUS RemoveDevice(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  StopTransfers(ext);
  ext->Started = false;
  const NTSTATUS status = PassDown(ext, irp);
  IoSetDeviceInterfaceState(fdo->kernel(), &ext->InterfaceLinkName, false);
  ext->InterfaceLinkName.Free();
  if (DeviceObject* lower = ext->LowerDevice.exchange(nullptr)) IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  return status;
}

NTSTATUS DispatchPnp(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartDevice(fdo, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A run holds the pipes open: the device is not taken from under it.
      if (ext->openFiles > 0) return Complete(irp, STATUS_UNSUCCESSFUL);
      ext->IoBlocked = true;
      return PassDown(ext, irp);
    case IRP_MN_QUERY_STOP_DEVICE: ext->IoBlocked = true; return PassDown(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (ext->Started) ext->IoBlocked = false;
      return PassDown(ext, irp);
    case IRP_MN_STOP_DEVICE:
      StopTransfers(ext);
      ext->removing.Clear();
      ext->Started = false;
      return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return RemoveDevice(fdo, irp);
    default: return PassDown(ext, irp);
  }
}

NTSTATUS DispatchPower(DeviceObject* fdo, Irp* irp) {
  PoStartNextPowerIrp(irp);
  DeviceObject* lower = Ext(fdo)->LowerDevice;
  if (lower == nullptr) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower, irp);
}

NTSTATUS DispatchCreate(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (ext->IoBlocked || file == nullptr) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  std::string name = Narrow(file->FileName.Buffer);
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  int pipe = kControlFile;
  if (EqualsNoCase(name, kReadPipeName)) {
    pipe = kReadPipe;
  } else if (EqualsNoCase(name, kWritePipeName)) {
    pipe = kWritePipe;
  } else if (!name.empty()) {
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  if (pipe != kControlFile && ext->pipeOpen[pipe].exchange(true)) return Complete(irp, STATUS_SHARING_VIOLATION);
  PipeFile* context = fdo->kernel().pool().New<PipeFile>(kTag);
  if (context == nullptr) {
    if (pipe != kControlFile) ext->pipeOpen[pipe] = false;
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  context->pipe = pipe;
  context->cancel.Initialize(fdo->kernel(), NotificationEvent, false);
  context->idle.Initialize(fdo->kernel(), NotificationEvent, true);
  file->FsContext = context;
  ++ext->openFiles;
  if (pipe != kControlFile) {
    std::lock_guard lock(ext->transfersMutex);
    (pipe == kReadPipe ? ext->readFile : ext->writeFile) = context;
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  FileObject* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != nullptr && file->FsContext != nullptr) {
    auto* context = static_cast<PipeFile*>(file->FsContext);
    if (context->pipe == kReadPipe) {
      {
        std::lock_guard lock(context->mutex);
        context->aborted = true;
      }
      // Nothing of the file may end after it is gone.
      Withdraw(context, true);
      std::lock_guard lock(ext->transfersMutex);
      ext->readFile = nullptr;
    }
    if (context->pipe == kWritePipe) {
      {
        std::lock_guard lock(ext->transfersMutex);
        ext->writeFile = nullptr;
      }
      {
        std::lock_guard lock(context->mutex);
        context->aborted = true;
      }
      // Nothing of the file may end after it is gone.
      Cancel(EndWrites(context, STATUS_CANCELLED));
      KeWaitForSingleObject(context->idle, nullptr);
      // The last completion may still hold the lock.
      std::lock_guard lock(context->mutex);
    }
    if (context->pipe != kControlFile) ext->pipeOpen[context->pipe] = false;
    Pool::Delete(context);
    file->FsContext = nullptr;
    --ext->openFiles;
  }
  return Complete(irp, STATUS_SUCCESS);
}

// One read: the bytes of the read pipe's bulk IN transfers.
NTSTATUS DispatchRead(DeviceObject* fdo, Irp* irp) {
  StageExtension* ext = Ext(fdo);
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe != kReadPipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const uint32_t length = stack->Parameters.Read.Length;
  uint32_t limitMs;
  {
    std::lock_guard lock(file->mutex);
    if (file->aborted) return Complete(irp, STATUS_CANCELLED);
    if (file->busy) return Complete(irp, STATUS_DEVICE_BUSY);
    file->busy = true;
    file->cancel.Clear();
    limitMs = file->limitMs;
  }
  auto done = [file, irp](NTSTATUS status, uintptr_t bytes) {
    {
      std::lock_guard lock(file->mutex);
      file->busy = false;
    }
    return Complete(irp, status, bytes);
  };
  if (length == 0) return done(STATUS_SUCCESS, 0);
  {
    std::lock_guard lock(ext->transfersMutex);
    if (ext->IoBlocked) return done(STATUS_DEVICE_NOT_CONNECTED, 0);
    ++ext->transfers;
  }
  uint32_t moved = 0;
  const NTSTATUS status = ReadPipe(ext, file, irp->SystemBuffer, length, limitMs, &moved);
  EndTransfer(ext);
  return done(status, moved);
}

NTSTATUS DispatchWrite(DeviceObject* fdo, Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe != kWritePipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  return WritePipe(Ext(fdo), file, irp, stack->Parameters.Write.Length);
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

NTSTATUS DispatchDeviceControl(DeviceObject* fdo, Irp* irp) {
  IoStackLocation* stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = stack->FileObject != nullptr ? static_cast<PipeFile*>(stack->FileObject->FsContext) : nullptr;
  if (file == nullptr || file->pipe == kControlFile) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const uint32_t inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PIPE_SET_TIMEOUT: {
      // A write's limit is its sender's (it waits for the write and cancels).
      if (file->pipe != kReadPipe) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (inputLength != 4) return Complete(irp, STATUS_INVALID_PARAMETER);
      std::lock_guard lock(file->mutex);
      file->limitMs = LoadLe32(irp->SystemBuffer);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PIPE_CANCEL:
    case IOCTL_PIPE_ABORT: {
      const bool abort = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_PIPE_ABORT;
      if (file->pipe == kWritePipe) {
        if (abort) {
          std::lock_guard lock(file->mutex);
          file->aborted = true;
        }
        Cancel(EndWrites(file, STATUS_CANCELLED));
        // As for reads: a cancel returns once nothing is under way.
        if (!abort) KeWaitForSingleObject(file->idle, nullptr);
        return Complete(irp, STATUS_SUCCESS);
      }
      {
        std::lock_guard lock(file->mutex);
        if (abort) file->aborted = true;
        if (file->busy) file->cancel.Set();
      }
      // A cancel returns with nothing left under way; an abort (another
      // thread's, at a stop) leaves the wait to the read and the close.
      Withdraw(file, !abort);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IOCTL_PIPE_READ_AHEAD: return Complete(irp, AnnounceAnswer(Ext(fdo), file, irp->SystemBuffer, inputLength));
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* physicalDevice) {
  DeviceObject* fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, std::make_unique<StageExtension>(), "", FILE_DEVICE_UNKNOWN, 0, false, &fdo);
  if (!NT_SUCCESS(status)) return status;
  StageExtension* ext = Ext(fdo);
  ext->Fdo = fdo;
  ext->removing.Initialize(driver->kernel(), NotificationEvent, false);
  status = IoRegisterDeviceInterface(physicalDevice, &kSecondStageInterfaceClass, nullptr, &ext->InterfaceLinkName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(fdo);
    return status;
  }
  ext->LowerDevice = IoAttachDeviceToDeviceStack(fdo, physicalDevice);
  if (ext->LowerDevice == nullptr) {
    ext->InterfaceLinkName.Free();
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_BUFFERED_IO;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(DriverObject* driver, const UnicodeString&) {
  driver->DriverExtension.AddDevice = &AddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = &DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = &DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
  return STATUS_SUCCESS;
}

}  // namespace tarnoset::bulkpipes
