#include "link/usb/bulk_pipe_link.h"

#include <vector>

#include "common/format.h"
#include "common/little_endian.h"
#include "common/tick.h"
#include "driver/bulk_pipes.h"
#include "link/frame_codec.h"

namespace tarnoset {

using kernel::IoResult;
using kernel::NTSTATUS;

namespace {

// After the indexes 7, 15, 31, ... the scan ends at the first device found.
bool ScanMayEnd(size_t index) { return index >= 7 && ((index + 1) & index) == 0; }

// Appends one 8-byte entry: 2 reads of 512 bytes become 02 00 00 00 00 02 00 00.
void AddStep(std::vector<uint8_t>& steps, uint32_t count, uint32_t length) {
  uint8_t step[8];
  StoreLe32(step, count);
  StoreLe32(step + 4, length);
  steps.insert(steps.end(), step, step + 8);
}

}  // namespace

std::vector<uint8_t> ReadAheadSteps(std::span<const AnswerStep> shape) {
  std::vector<uint8_t> steps;
  for (const AnswerStep& step : shape) {
    // The count is tested before the length, so an entry of no reads with length 0 is passed over
    // instead of ending the list. For example {1, 64}, {0, 0}, {4, 70000} yields only the first
    // entry, 8 bytes.
    if (step.count == 0) continue;
    if (step.length == 0 || step.length > kMaxAnnouncedRead) break;
    AddStep(steps, step.count, step.length);
  }
  return steps;
}

BulkPipeLink::BulkPipeLink(kernel::IoManager& io, platform::Waitable stop) : io_(io), stop_(stop) {
  if (stop_ == platform::kNoWaitable) return;
  if (quit_.Ready() == platform::kNoWaitable) {
    linkBroken_ = true;
    return;
  }
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    linkBroken_ = true;
  }
}

BulkPipeLink::~BulkPipeLink() {
  if (watcher_.joinable()) {
    quit_.Request();
    watcher_.join();
  }
  ClosePipes();
}

void BulkPipeLink::Watch() {
  platform::Waitable items[2] = {stop_, quit_.Ready()};
  for (;;) {
    bool ready[2] = {};
    if (!platform::WaitForAny(items, 2, -1, ready)) continue;
    if (ready[0]) {
      stopped_ = true;
      std::lock_guard lock(mutex_);
      Cancel(write_, bulkpipes::IOCTL_PIPE_ABORT);
      Cancel(read_, bulkpipes::IOCTL_PIPE_ABORT);
      // Once the stop has been handled only the quit is waited for.
      items[0] = platform::kNoWaitable;
      continue;
    }
    if (ready[1]) return;
  }
}

int32_t BulkPipeLink::FindDlvDevice(std::string* path) {
  const std::vector<std::string> paths = io_.EnumerateInterfaces(bulkpipes::kSecondStageInterfaceClass);
  bool found = false;
  for (size_t index = 0; index < paths.size(); ++index) {
    kernel::FileHandle probe;
    found = io_.OpenDevice(paths[index], &probe) == kernel::STATUS_SUCCESS;
    // The handle only proves that the device opens; OpenPipes later opens the pipes with handles
    // of their own.
    probe.Close();
    *path = paths[index];
    if (ScanMayEnd(index) && found) break;
  }
  return found ? 1 : 0;
}

int32_t BulkPipeLink::Open(const std::string& path, const char* name, Pipe& pipe) {
  kernel::FileHandle handle;
  if (io_.OpenDevice(path + "\\" + name, &handle) != kernel::STATUS_SUCCESS) return -1;
  std::lock_guard lock(mutex_);
  pipe.handle = std::move(handle);
  // A new file starts with no limit, so the remembered value must be reset with it; otherwise
  // SetLimit could skip a request the new file needs.
  pipe.limitMs = bulkpipes::kNoTimeLimit;
  if (stopped_) Cancel(pipe, bulkpipes::IOCTL_PIPE_ABORT);
  return 0;
}

int32_t BulkPipeLink::OpenPipes(const std::string& path) {
  if (PipesOpen() || write_.handle.IsOpen() || read_.handle.IsOpen()) ClosePipes();
  if (Open(path, bulkpipes::kWritePipeName, write_) != 0) return kWritePipeMissing;
  if (Open(path, bulkpipes::kReadPipeName, read_) != 0) return kReadPipeMissing;
  // A link without its watcher is reported as 1 although both pipes are open.
  return linkBroken_ ? 1 : 0;
}

int32_t BulkPipeLink::ClosePipes() {
  // Runs before the lock is taken, because DropData locks the same non-recursive mutex through
  // CancelWrite.
  DropData();
  std::lock_guard lock(mutex_);
  write_.handle.Close();
  read_.handle.Close();
  return 0;
}

bool BulkPipeLink::PipesOpen() const {
  std::lock_guard lock(mutex_);
  return write_.handle.IsOpen() && read_.handle.IsOpen();
}

// The driver is asked only when the limit changes. On failure the remembered value stays as it
// was, so the next call with that limit tries again.
bool BulkPipeLink::SetLimit(Pipe& pipe, uint32_t limitMs) {
  if (pipe.limitMs == limitMs) return true;
  uint8_t bytes[4];
  StoreLe32(bytes, limitMs);
  const IoResult r = io_.DeviceIoControl(pipe.handle, bulkpipes::IOCTL_PIPE_SET_TIMEOUT, bytes, {});
  if (!kernel::NT_SUCCESS(r.status)) return false;
  pipe.limitMs = limitMs;
  return true;
}

// The caller holds mutex_, so the handle cannot be closed between the test and the request.
void BulkPipeLink::Cancel(Pipe& pipe, uint32_t code) {
  if (pipe.handle.IsOpen()) io_.DeviceIoControl(pipe.handle, code, {}, {});
}

// Returns without waiting. A write that cannot be sent keeps a null `io` and its code, which
// FinishWrite hands back when that write's turn comes.
BulkPipeLink::PostedWrite BulkPipeLink::StartWrite(const uint8_t* bytes, size_t count) {
  PostedWrite write;
  if (!write_.handle.IsOpen()) {
    write.code = kLinkClosed;
  } else if (stopped_) {
    write.code = kLinkNotDone;
  } else {
    write.io = io_.StartWrite(write_.handle, {bytes, count});
  }
  return write;
}

int32_t BulkPipeLink::FinishWrite(PostedWrite& write, uint32_t limitMs) {
  if (write.io == nullptr) return write.code;
  if (!write.io->Wait(linkBroken_ ? 0 : limitMs)) {
    // The cancel is only a request, so the second wait has no limit and returns once the write has
    // really ended. A write that completes in between still counts as not done.
    CancelWrite();
    write.io->Wait(kernel::PendingIo::kWaitForever);
    return kLinkNotDone;
  }
  return kernel::NT_SUCCESS(write.io->Result().status) ? kLinkDone : kLinkNotDone;
}

int32_t BulkPipeLink::TimedWrite(const uint8_t* bytes, size_t count, uint32_t limitMs) {
  PostedWrite write = StartWrite(bytes, count);
  return FinishWrite(write, limitMs);
}

void BulkPipeLink::PostData(const uint8_t* bytes, size_t n) { posted_.push_back(StartWrite(bytes, n)); }

int32_t BulkPipeLink::WaitData() {
  // Waiting with nothing posted is a failure, so more waits than posts do not pass as success.
  if (posted_.empty()) return kLinkNotDone;
  const int32_t r = FinishWrite(posted_.front(), kWriteLimitMs);
  // Removed whatever its outcome, so the next call deals with the next piece.
  posted_.pop_front();
  return r;
}

void BulkPipeLink::DropData() {
  if (posted_.empty() && command_.io == nullptr) return;
  CancelWrite();
  command_ = {};
  posted_.clear();
}

int32_t BulkPipeLink::TimedRead(uint8_t* buffer, size_t count, uint32_t limitMs, size_t* received) {
  if (received != nullptr) *received = 0;
  if (!read_.handle.IsOpen()) return kLinkClosed;
  if (stopped_) return kLinkNotDone;
  // Reads are timed by the driver through this limit, whereas writes are timed by the wait in
  // FinishWrite.
  if (!SetLimit(read_, linkBroken_ ? 0 : limitMs)) return kPipeFailed;
  const IoResult r = io_.Read(read_.handle, {buffer, count});
  if (kernel::NT_SUCCESS(r.status)) {
    // Held to `count`, so that ReadExact cannot move past the end of its buffer.
    if (received != nullptr) *received = static_cast<size_t>(std::min<uint64_t>(r.bytes, count));
    return kLinkDone;
  }
  if (r.status == bulkpipes::STATUS_IO_TIMEOUT || r.status == kernel::STATUS_CANCELLED) return kLinkNotDone;
  return kPipeFailed;
}

void BulkPipeLink::CancelWrite() {
  std::lock_guard lock(mutex_);
  Cancel(write_, bulkpipes::IOCTL_PIPE_CANCEL);
}

void BulkPipeLink::CancelRead() {
  std::lock_guard lock(mutex_);
  Cancel(read_, bulkpipes::IOCTL_PIPE_CANCEL);
}

void BulkPipeLink::ExpectAnswer(std::span<const AnswerStep> shape) { expected_ = ReadAheadSteps(shape); }

bool BulkPipeLink::AnnounceAnswer() {
  std::vector<uint8_t> steps;
  // Takes the expectation away even if the function then returns early: it serves one command and
  // cannot leak into the next.
  steps.swap(expected_);
  if (stopped_ || !read_.handle.IsOpen()) return false;
  // Every command announces (an answer of no fixed reads: none), so that
  // reads left posted by an exchange that failed part-way are withdrawn.
  if (linkBroken_) steps.clear();
  const NTSTATUS status = io_.DeviceIoControl(read_.handle, bulkpipes::IOCTL_PIPE_READ_AHEAD, steps, {}).status;
  // True only when reads were really posted, which is when WaitCommand has something to withdraw
  // after a failed write.
  return !steps.empty() && kernel::NT_SUCCESS(status);
}

int32_t BulkPipeLink::SendCommand(const FrameBytes& frame) {
  PostCommand(frame);
  return WaitCommand();
}

void BulkPipeLink::PostCommand(const FrameBytes& frame) {
  // The reads of the answer are posted before the command goes out, so
  // that the bus carries each piece as soon as the loader has it.
  // The pipe sends the link's own copy of the frame (a caller's frame is a
  // temporary), which must outlive the write: a command still posted ends
  // first.
  if (command_.io != nullptr) WaitCommand();
  commandAnnounced_ = AnnounceAnswer();
  commandFrame_ = frame;
  command_ = StartWrite(commandFrame_.data(), commandFrame_.size());
}

int32_t BulkPipeLink::WaitCommand() {
  const int32_t r = FinishWrite(command_, kWriteLimitMs);
  command_ = {};
  // No answer can come to a command that did not go out.
  if (r != kLinkDone && commandAnnounced_) CancelRead();
  commandAnnounced_ = false;
  return r;
}

int32_t BulkPipeLink::WriteData(const uint8_t* bytes, size_t n) { return TimedWrite(bytes, n, kWriteLimitMs); }

int32_t BulkPipeLink::ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) {
  // A bulk read may end short (a short packet): the rest is read within what
  // is left of the limit, so a part is never taken for the whole.
  const uint32_t start = TickCount();
  size_t got = 0;
  for (;;) {
    size_t received = 0;
    const uint32_t passed = TicksSince(start);
    const uint32_t left = passed >= limitMs ? 0 : limitMs - passed;
    // Tested only after some bytes have come, so a limit of 0 still gets one try. With 2048 bytes
    // wanted in 5000 ms and 512 received after 1200 ms, the next read asks for 1536 bytes within
    // 3800 ms.
    if (got > 0 && left == 0) return kLinkNotDone;
    const int32_t r = TimedRead(buffer + got, n - got, left, &received);
    if (r != kLinkDone) return r;
    got += received;
    if (got >= n) return kLinkDone;
  }
}

int32_t BulkPipeLink::WaitForByte(uint8_t value, uint32_t limitMs) {
  uint8_t byte = 0;
  const int32_t r = ReadExact(&byte, 1, limitMs);
  if (r != kLinkDone) return r;
  // A different byte has been consumed and gives the same code as a timeout.
  return byte == value ? kLinkDone : kLinkNotDone;
}

void BulkPipeLink::CancelPending() {
  CancelWrite();
  CancelRead();
}

int32_t InitSdi(BulkPipeLink& link, EngineCore& engine, uint32_t argument) {
  CommandFrame command;
  command.code = CMD_INIT_SDI;
  command.params[0] = 0;
  command.params[1] = argument;
  // Goes straight to TimedWrite, so no reads are announced for this answer. The packed frame is a
  // temporary that lives until the end of this condition, and TimedWrite does not return before
  // the write has ended.
  if (link.TimedWrite(command.Pack().data(), kFrameSize, 3000) != kLinkDone) {
    engine.Reporter().WriteLog("\nUSB send Init_sdi command fail!\n");
    return 255;
  }
  FrameBytes answer{};
  if (link.ReadExact(answer.data(), answer.size(), 5000) != kLinkDone) {
    engine.SetErrorMessage("Wait for SDI init command response fail!\n");
    engine.Reporter().WriteLog(engine.ErrorMessage());
    return 4000;
  }
  const ResponseFrame response = ResponseFrame::Unpack(answer);
  if (response.magic != FrameMagic) {
    engine.SetErrorMessage(Format("SDI init return command fail, cmd.header = 0x%04X\n", response.magic));
    engine.Reporter().WriteLog(engine.ErrorMessage());
    return 4010;
  }
  for (uint32_t i = 0; i < 12; ++i) {
    // A wrong word at offset 20 is i = 2 and returns 4; starting at 2 keeps these codes apart from
    // 0 for success.
    if (response.WordAt(12 + 4 * i) != kSdiBase + i) return static_cast<int32_t>(i + 2);
  }
  return 0;
}

}  // namespace tarnoset
