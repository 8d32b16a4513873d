#pragma once
// The link to the RAM loader, as the target command exchanges use it. The
// serial port and the USB bulk pipes each implement it; every exchange is
// written once against this interface, with the links' differences (time
// limits, which outcomes are examined, purging, USB's 64 KB pieces, the
// range erase, the retry pause) taken from Traits() as data.
//
// Every operation returns a link code: kLinkDone (0) when it completed, any
// other value when it did not. The USB link passes its transfer result
// unchanged (1 not completed, -1 no handle, -2 failed), because the USB
// messages show it; the serial link returns kLinkNotDone or kLinkClosed.
//
// All operations run on the run's worker thread, block it for at most their
// time limit and end early when the run is stopped (the serial link at once,
// through the stop wake-up). A failed read leaves nothing half-done behind:
// the serial link keeps what did arrive queued; the USB link cancels the
// transfer before it returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "core/link_kind.h"

namespace tarnoset {

inline constexpr int32_t kLinkDone = 0;
inline constexpr int32_t kLinkNotDone = 1;  // time limit passed, or stopped
inline constexpr int32_t kLinkClosed = -1;  // no open device

inline constexpr size_t kFrameSize = 64;
using FrameBytes = std::array<uint8_t, kFrameSize>;

// What the wire of each link is, as data. What the engine does differently
// on each link is its EnginePolicy (core/engine_policy.h), not the link's.
struct LinkTraits {
  // --- The exchanges ---
  bool purgeBeforeBulk;       // serial: purge before 8, 9, 11, 13, 20
  bool ackAnswers;            // serial: 'O' answers 6, 9 and 10; USB: frames
  uint32_t ackLimitMs;        // 'O': serial 1000, USB 3000
  uint32_t frameLimitMs;      // response frame: 3000
  uint32_t slowFrameLimitMs;  // frame of 8 and 14: serial 3000, USB 5000
  uint32_t dataLimitMs;       // data of 7, 13, 20 and each unit of 11: 3000
  uint32_t eccLimitMs;        // ECC bytes of 8 (USB only): 5000
  bool crcInWriteCommand;     // serial: P7 of command 8 is the CRC; USB: 0
  bool eccAfterWrite;         // USB: 32 ECC bytes per page follow command 8
  bool examineFrameWrite;     // USB: a failed frame write of 8/14 fails
  size_t dataPieceBytes;      // USB: command 8 data in 64 KB pieces; serial: one write

  // --- What the loader's flash commands take on this link ---
  // USB: CMD_ERASE_BLOCK erases a range in one command (P4 the end);
  // serial: one command per block.
  bool eraseRange;
  // Bytes of one CMD_WRITE_MULTI_PAGE: serial 64 KB, USB 128 KB.
  int32_t writeChunkBytes;
  // Pause before a block is tried again: serial 200 ms, USB 500 ms after
  // CancelPending().
  uint32_t retryPauseMs;
};

// The traits of the serial port and of the USB bulk pipes.
const LinkTraits& TraitsOf(LinkKind kind);

// One step of an answer whose reads are fixed in advance.
struct AnswerStep {
  uint32_t count = 0;   // reads
  uint32_t length = 0;  // bytes each
  bool operator==(const AnswerStep&) const = default;
};

class TargetLink {
 public:
  virtual ~TargetLink() = default;

  virtual LinkKind Kind() const = 0;
  // What differs on this link, as data; the standard table of its kind.
  virtual const LinkTraits& Traits() const { return TraitsOf(Kind()); }

  // Sends one 64-byte command frame within the link's own write limit
  // (serial: long enough for 64 bytes at the current speed, at least
  // 2000 ms; USB: 3000 ms).
  virtual int32_t SendCommand(const FrameBytes& frame) = 0;
  // SendCommand in two halves, so that a command's data can be posted
  // (PostData) right behind its frame: PostCommand starts sending the frame,
  // WaitCommand waits for it and returns what SendCommand would have. A
  // link that cannot overlap sends the frame at once.
  virtual void PostCommand(const FrameBytes& frame) { postedCommand_ = SendCommand(frame); }
  virtual int32_t WaitCommand() { return postedCommand_; }

  // Sends `n` data bytes that follow a frame, in one write (serial: limit
  // scaled to the bytes at the current speed, at least 5000 ms; USB:
  // 3000 ms, so USB callers pass at most 65536 bytes at a time).
  virtual int32_t WriteData(const uint8_t* bytes, size_t n) = 0;

  // The pieces of one command's data (USB's 64 KB pieces), sent back to
  // back: PostData starts sending `n` bytes behind the pieces still being
  // sent and returns without waiting for them; WaitData waits for the oldest
  // piece still posted, within WriteData's limit, and returns its link code
  // as WriteData would; DropData withdraws every piece still posted (a stop,
  // or a piece that failed). A link that cannot overlap its writes writes
  // each piece as it is posted.
  // The bytes of a posted piece may be sent from where they lie: the caller
  // keeps them alive and unchanged until WaitData has returned for that
  // piece or DropData has returned (both return only once the link is done
  // with the bytes, whatever ended the piece).
  virtual void PostData(const uint8_t* bytes, size_t n) { posted_.push_back(WriteData(bytes, n)); }
  virtual int32_t WaitData() {
    if (posted_.empty()) return kLinkNotDone;
    const int32_t r = posted_.front();
    posted_.pop_front();
    return r;
  }
  virtual void DropData() { posted_.clear(); }

  // Reads exactly `n` bytes within `limitMs`. Never returns part of them:
  // on failure the serial link leaves what arrived queued.
  virtual int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t limitMs) = 0;

  // Waits up to `limitMs` for the byte `value`. Serial: other bytes are
  // consumed and dropped while waiting. USB: one byte is read and must
  // equal `value`.
  virtual int32_t WaitForByte(uint8_t value, uint32_t limitMs) = 0;

  // Empties the input direction (serial; nothing on USB).
  virtual void PurgeInput() = 0;

  // Just before SendCommand: the answer to that command comes as `shape`,
  // step after step, each step `count` reads of `length` bytes (the pages
  // of a block, then its frame). USB posts those reads ahead, so that the
  // bus carries each piece as soon as the loader has it; the serial link
  // has nothing to post. Holds for the next command only; a command sent
  // without one has no answer fixed in advance.
  virtual void ExpectAnswer(std::span<const AnswerStep> shape) { (void)shape; }

  // Before a block is tried again: USB cancels whatever is still pending on
  // both pipes, so that a late answer cannot be taken for the next one.
  // Nothing on the serial link.
  virtual void CancelPending() {}

 private:
  int32_t postedCommand_ = kLinkNotDone;  // the code of the frame sent as posted
  std::deque<int32_t> posted_;            // the codes of pieces written as posted
};

}  // namespace tarnoset
