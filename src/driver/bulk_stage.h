#pragma once
// The second-stage bulk driver's own records, shared by its device's life
// (bulk_pipes.cpp), its read pipe (bulk_read_pipe.cpp) and its write pipe
// (bulk_write_pipe.cpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/function_device.h"
#include "kernel/kernel.h"
#include "usb/urb.h"

namespace tarnoset::bulkpipes {

using kernel::DeviceObject;
using kernel::Event;
using kernel::Irp;
using kernel::Kernel;
using kernel::NTSTATUS;
using kernel::PoolBytes;
using kernel::PoolPtr;
using usb::Urb;
using usb::UsbdPipeHandle;

constexpr uint32_t kTag = kernel::MakeTag("Pipe");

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
  NTSTATUS endedBy = kernel::STATUS_SUCCESS;
};

// One bulk IN transfer of the read pipe: posted ahead of the read that will
// take its bytes, or on behalf of a read that found nothing posted. It keeps
// what it brought until reads have taken all of it.
struct PostedRead {
  explicit PostedRead(Kernel& kernel) : ended(kernel, kernel::NotificationEvent, false) {}
  ~PostedRead() { IoFreeIrp(irp); }
  PostedRead(const PostedRead&) = delete;
  PostedRead& operator=(const PostedRead&) = delete;

  StageExtension* ext = nullptr;
  Irp* irp = nullptr;
  PoolPtr<Urb> urb;
  PoolBytes buffer;
  uint32_t length = 0;
  // Written before `ended` is set; read only once it is.
  NTSTATUS status = kernel::STATUS_PENDING;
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
  // Each read's limit (IOCTL_PIPE_SET_TIMEOUT); none at the open.
  uint32_t limitMs = 0;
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

struct StageExtension : driver::FunctionDevice {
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

inline StageExtension* Ext(DeviceObject* device) { return device->Extension<StageExtension>(); }

// Completes `irp` with a status and byte count; returns the status.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uintptr_t information = 0);
// The status of a bulk transfer that its request completed with.
NTSTATUS BulkStatus(NTSTATUS sent, usb::USBD_STATUS urbStatus);
// Counts a transfer in progress; false (nothing counted) once the device
// takes no more transfers.
bool BeginTransfer(StageExtension* ext);
void EndTransfer(StageExtension* ext);
// Sends a driver-owned request carrying `urb` down; `done` ends it.
void SendUrb(DeviceObject* lower, Irp* irp, Urb* urb, kernel::IoCompletionRoutine done, void* context);

// The read pipe (bulk_read_pipe.cpp).
NTSTATUS ReadPipe(StageExtension* ext, PipeFile* file, uint8_t* out, uint32_t length, uint32_t limitMs,
                  uint32_t* moved);
NTSTATUS AnnounceAnswer(StageExtension* ext, PipeFile* file, const uint8_t* input, uint32_t inputLength);
void PostBehindWrite(StageExtension* ext);
std::vector<std::shared_ptr<PostedRead>> Outstanding(PipeFile* file);
void Cancel(const std::vector<std::shared_ptr<PostedRead>>& live, bool wait);
void Withdraw(PipeFile* file, bool wait);

// The write pipe (bulk_write_pipe.cpp).
NTSTATUS WritePipe(StageExtension* ext, PipeFile* file, Irp* request, uint32_t length);
std::vector<std::shared_ptr<PostedWrite>> EndWrites(PipeFile* file, NTSTATUS reason);
void Cancel(const std::vector<std::shared_ptr<PostedWrite>>& writes);

}  // namespace tarnoset::bulkpipes
