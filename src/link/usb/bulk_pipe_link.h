#pragma once
// BulkPipeLink: the TargetLink of the USB run. It finds the second-stage
// device by its interface class, opens its two bulk pipes as files
// (<path>\PIPE01 to the handset, <path>\PIPE00 from it) and moves the
// loader's commands and data through them.
//
// Each transfer blocks the worker thread in a real wait on its completion
// (no polling: an idle wait costs no CPU) and ends at its time limit or at a
// stop, cancelled in the driver before the call returns, so nothing is left
// pending. Writes go overlapped: a command's frame and the pieces of its
// data are posted behind one another (PostCommand, PostData), so that the
// bus goes from one to the next without waiting for the host, and each is
// then waited for in turn. The pipes take the caller's bytes as they are
// (no copy): a piece of data posted stays the caller's, alive and unchanged,
// until WaitData has returned for it or DropData (or closing the pipes, or
// the link's end) has withdrawn it; each of those returns only once the
// driver and the bus are done with it, also after a stop, a time limit or a
// device that went. A command's frame is copied (64 bytes). A stop (the engine's stop wake-up) ends the
// transfer in progress at once, and every later one, through a small
// watcher thread that sleeps until then.
//
// SendCommand announces to the read pipe the reads in which the loader's
// answer comes (where the command fixes them), before the command goes out:
// the driver posts them ahead and keeps their bytes for the reads that
// follow, so the bus is never idle while the host takes one page and asks
// for the next. The bytes on the wire are the same; a read that fails,
// CancelRead and the end of the link withdraw what is still posted.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "core/engine_core.h"
#include "kernel/io_manager.h"
#include "link/target_link.h"

namespace tarnoset {

// An answer's steps as IOCTL_PIPE_READ_AHEAD takes them (count and length,
// little-endian). Steps of no reads are left out; the answer is announced up
// to its first step whose reads the pipe cannot post (a length of 0 or above
// kMaxAnnouncedRead), and the rest is read as it is asked for.
std::vector<uint8_t> ReadAheadSteps(std::span<const AnswerStep> shape);
// A read longer than this is not posted ahead.
inline constexpr uint32_t kMaxAnnouncedRead = 65536;

// Results of the pipe operations.
inline constexpr int32_t kPipeFailed = -2;  // TimedRead: the transfer failed
inline constexpr int32_t kWritePipeMissing = -10;
inline constexpr int32_t kReadPipeMissing = -11;

class BulkPipeLink final : public TargetLink {
 public:
  // Limits of the commands and data on this link.
  static constexpr uint32_t kWriteLimitMs = 3000;

  // `stopFd`: readable once the run is stopped; -1 for none.
  explicit BulkPipeLink(kernel::IoManager& io, platform::Waitable stop = platform::kNoWaitable);
  ~BulkPipeLink() override;
  BulkPipeLink(const BulkPipeLink&) = delete;
  BulkPipeLink& operator=(const BulkPipeLink&) = delete;

  LinkKind Kind() const override { return LinkKind::kUsb; }

  // 1 with the path of a second-stage device that opens, else 0.
  int32_t FindDlvDevice(std::string* path);
  // 0 when both pipes are open; -10 the write pipe, -11 the read pipe could
  // not be opened (the write pipe then stays open until ClosePipes).
  int32_t OpenPipes(const std::string& path);
  int32_t ClosePipes();
  bool PipesOpen() const;

  // 0 completed; 1 not completed (failed, timed out or stopped); -1 no
  // write pipe.
  int32_t TimedWrite(const uint8_t* bytes, size_t count, uint32_t limitMs);
  // 0 completed (`*received` the bytes that came; it may be fewer); 1 timed
  // out or stopped; -2 failed; -1 no read pipe.
  int32_t TimedRead(uint8_t* buffer, size_t count, uint32_t limitMs, size_t* received = nullptr);
  // Ends the transfer in progress on that pipe, if any.
  void CancelWrite();
  void CancelRead();
  // Set when the stop watcher could not be started: every transfer that does
  // not complete at once is then cancelled and counts as not completed.
  bool LinkBroken() const { return linkBroken_; }

  // TargetLink.
  int32_t SendCommand(const FrameBytes& frame) override;
  void PostCommand(const FrameBytes& frame) override;
  int32_t WaitCommand() override;
  void ExpectAnswer(std::span<const AnswerStep> shape) override;
  int32_t WriteData(const uint8_t* bytes, size_t n) override;
  void PostData(const uint8_t* bytes, size_t n) override;
  int32_t WaitData() override;
  void DropData() override;
  int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) override;
  int32_t WaitForByte(uint8_t value, uint32_t limitMs) override;
  void PurgeInput() override {}
  void CancelPending() override;

 private:
  struct Pipe {
    kernel::FileHandle handle;
    uint32_t limitMs = 0xFFFFFFFF;  // the limit set on the file
  };
  int32_t Open(const std::string& path, const char* name, Pipe& pipe);
  // Withdraws reads left posted by an earlier exchange and announces the
  // reads of the answer expected to the next command (none when nothing was
  // expected); true when the read pipe took some.
  bool AnnounceAnswer();
  bool SetLimit(Pipe& pipe, uint32_t limitMs);
  // A write sent overlapped, or the code of one that could not be sent.
  struct PostedWrite {
    std::unique_ptr<kernel::PendingIo> io;
    int32_t code = kLinkDone;
  };
  // `bytes` are lent to the pipe until the write is finished (FinishWrite,
  // or the PostedWrite's end, which waits for it).
  PostedWrite StartWrite(const uint8_t* bytes, size_t count);
  // Waits for the write within `limitMs`; past it, cancels the writes on the
  // pipe and waits for them to end. 0 completed, 1 not, or the code of a
  // write that was not sent.
  int32_t FinishWrite(PostedWrite& write, uint32_t limitMs);
  void Cancel(Pipe& pipe, uint32_t code);
  void Watch();

  kernel::IoManager& io_;
  // Guards the handles against the watcher (the worker alone opens, closes
  // and transfers).
  mutable std::mutex mutex_;
  Pipe write_;
  Pipe read_;
  std::atomic<bool> stopped_{false};
  bool linkBroken_ = false;
  std::vector<uint8_t> expected_;   // ReadAheadSteps of the next command's answer
  FrameBytes commandFrame_{};       // the frame posted, sent from here
  PostedWrite command_;             // its write
  bool commandAnnounced_ = false;   // reads were posted for its answer
  std::deque<PostedWrite> posted_;  // pieces of data posted, oldest first
  platform::Waitable stop_;
  platform::StopSignal quit_;  // ends the watcher
  std::thread watcher_;
};

// The base of the SDI test sequence the loader answers CMD_INIT_SDI with
// (shared with the loader image).
inline constexpr uint32_t kSdiBase = 0x20F00000;

// The last step of the USB boot: CMD_INIT_SDI with P2 = `argument`, and the
// twelve words at offsets 12..56 of the answer must be kSdiBase, kSdiBase +
// 1, ... kSdiBase + 11. 0; 255 the command could not be sent; 4000 no
// answer; 4010 its magic is wrong; 2..13 the first wrong word (i + 2).
int32_t InitSdi(BulkPipeLink& link, EngineCore& engine, uint32_t argument);

}  // namespace tarnoset
