#pragma once
// The RAM loader's command protocol, the same on the serial port and on the
// USB bulk pipes: 64-byte command frames, raw data after some of them, and
// answers that are a 64-byte response frame, the byte 'O', or raw data, in an
// order fixed per command.
//
// Each exchange of the command table is one function below. It builds the
// frame, sends it, sends the data, reads the answer in the command's order
// and checks it (answer within its limit, magic, status, data within its
// limit, CRC), stopping at the first failure and returning which it was. The
// callers (chip identification, the flash operations) turn that into their
// own codes and messages. The two links differ only by the data of
// link.Traits().
//
// All functions run on the run's worker thread. Nothing is retried; after a
// failure the next exchange of kind 8, 9, 11, 13 or 20 on the serial link
// purges the input first, the others rely on the loader's next answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "link/flash_chip.h"
#include "link/frame_codec.h"
#include "link/target_link.h"

namespace tarnoset {

// Where an exchange stopped. The first check that fails names it.
enum class ExchangeOutcome {
  kOk,
  kAnswerMissing,   // no frame or 'O' within its limit (or a wrong byte on USB)
  kBadMagic,        // frame's magic not 0xAA55
  kBadStatus,       // status does not meet the command's rule
  kNotPresent,      // CMD_GET_MANAGER_BLOCK: status 0xFF, no manager block
  kDataMissing,     // data (IBT, record, page, block unit, USB ECC bytes) not within limit
  kBadCrc,          // data CRC, or the loader's CRC of written data, differs
  kEccMismatch,     // USB write: the loader's ECC differs from the data sent
  kFrameNotSent,    // USB, commands 8 and 14: the frame could not be written
  kDataNotSent,     // USB, command 8: a data piece could not be written
  kInvalidRequest,  // the caller's request is impossible (too many bytes, no room)
};

struct ExchangeResult {
  ExchangeOutcome outcome = ExchangeOutcome::kOk;
  // The answer frame as received (all zero when none came): the callers'
  // messages show its magic and status.
  ResponseFrame response;
  // The link code of the failing transfer (kLinkDone when none failed).
  int32_t linkCode = kLinkDone;
  // CMD_READ_BLOCK: index of the page unit that did not arrive.
  int32_t failedUnit = -1;

  bool Ok() const { return outcome == ExchangeOutcome::kOk; }
};

// Steps of an exchange at which its caller may log (the write commands'
// tick lines go into dl_log.txt between these steps).
enum class ExchangeStep { kSendCommand, kWriteData, kWaitResponse, kGotResponse };

// What an exchange needs from the engine that runs it. Any member may be
// empty; the defaults then do nothing (and pumpAndSleep just sleeps).
struct ExchangeContext {
  // True once the run should end early: the serial engine tests its stop
  // flag, the USB engine its result (non-zero). Ends USB's data pieces.
  std::function<bool()> stopRequested;
  // Dispatches the window's waiting messages.
  std::function<void()> pumpMessages;
  // Shows the time since the operation phase began.
  std::function<void()> showElapsed;
  // PumpMessages, then sleep; should end early on a stop.
  std::function<void(uint32_t ms)> pumpAndSleep;
  // Called just before each step of the write commands.
  std::function<void(ExchangeStep)> beforeStep;
};

// --- One function per command. Buffers belong to the caller. ---

// CMD_SET_BAUD_RATE: P1 = speed. No answer; pauses 500 ms so that the
// loader has switched before the caller changes its own port.
ExchangeResult ExchangeSetBaudRate(TargetLink& link, const ExchangeContext& context, uint32_t speed);

// CMD_READ_NAND_ID: response frame within 3000 ms, magic, status 0. The ID
// bytes are the low bytes of R1..R4 of result.response.
ExchangeResult ExchangeReadNandId(TargetLink& link, const ExchangeContext& context);

// CMD_SET_NAND_PARAM: N, B, P, S, small-page flag, large-array flag.
// Serial: 'O' within 1000 ms. USB: a response frame within 3000 ms whose
// contents are not examined.
ExchangeResult ExchangeSetNandParam(TargetLink& link, const ExchangeContext& context, const FlashChipInfo& chip);

// CMD_GET_IBT: P1 = N. Frame within 3000 ms with magic and status <= 20,
// then 2048 bytes within 3000 ms into `ibt` (cleared first).
ExchangeResult ExchangeGetIbt(TargetLink& link, const ExchangeContext& context, int32_t blockCount, Ibt& ibt);

// CMD_WRITE_MULTI_PAGE: pageCount units of unitSize bytes of `data` into
// `block` from `firstPage`. data.size() must be at least pageCount *
// unitSize. Serial: P7 = Crc32 of the data, one data write, frame within
// 3000 ms, magic, status 0, the loader's CRC must equal P7. USB: P7 = 0,
// frame write examined, data in 64 KB pieces (elapsed time and messages
// between them; a stop ends the sending and the exchange reports
// kAnswerMissing without waiting), frame within 5000 ms, magic, status 0,
// then 32 ECC bytes per page within 5000 ms compared with NandEcc of the
// 256-byte pieces sent (only pieces that lie within the data).
ExchangeResult ExchangeWriteMultiPage(TargetLink& link, const ExchangeContext& context, int32_t block,
                                      int32_t firstPage, int32_t pageCount, int32_t unitSize,
                                      std::span<const uint8_t> data);

// CMD_WRITE_BLOCK_SP: `length` bytes (at most 65536) of `buffer` rounded up
// to whole units, the buffer padded with 0xFF in place up to the whole unit
// (so buffer.size() must reach it; otherwise kInvalidRequest and nothing
// sent). P2 units, P3 1, P4 unit, P5 padded length, P7 its Crc32. Serial:
// 'O' within 1000 ms. USB: frame and data outcomes not examined, one byte
// within 3000 ms that must be 'O'.
ExchangeResult ExchangeWriteBlockSp(TargetLink& link, const ExchangeContext& context, int32_t block, int32_t unitSize,
                                    std::span<uint8_t> buffer, size_t length);

// CMD_ERASE_BLOCK. Serial: erases `first` alone (P4 stays 0), 'O' within
// 1000 ms. USB: P4 = `end` (exclusive), frame within 3000 ms, magic, status 0.
ExchangeResult ExchangeEraseBlock(TargetLink& link, const ExchangeContext& context, int32_t first, int32_t end);

// CMD_READ_BLOCK: P1 block, P2 pagesPerBlock, P3 unitSize. First the data,
// pagesPerBlock units each within 3000 ms (messages pumped after each; a
// missing one sets failedUnit), then the frame within 3000 ms, magic,
// status 0, CRC over all units unless the loader sent 0xFFFFFFFF.
// buffer.size() must be at least pagesPerBlock * unitSize.
ExchangeResult ExchangeReadBlock(TargetLink& link, const ExchangeContext& context, int32_t block, int32_t pagesPerBlock,
                                 int32_t unitSize, std::span<uint8_t> buffer);

// CMD_READ_PAGE: P1 block, P2 page, P3 count cut to maxCount (P + S).
// Frame first (3000 ms, magic, status 0), then the count bytes within
// 3000 ms into `buffer`, CRC unless 0xFFFFFFFF. `count` receives the count
// asked for. buffer.size() must hold it.
ExchangeResult ExchangeReadPage(TargetLink& link, const ExchangeContext& context, int32_t block, int32_t page,
                                int32_t& count, int32_t maxCount, std::span<uint8_t> buffer);

// CMD_INIT_SDI (USB): P1 0, P2 argument. Frame write examined; frame within
// 5000 ms and its magic. The SDI words are the caller's to check.
ExchangeResult ExchangeInitSdi(TargetLink& link, const ExchangeContext& context, uint32_t argument);

// CMD_GET_MANAGER_BLOCK: P1 = ReservoirStart(N), P2 = N. Frame within
// 3000 ms, magic, status 0xFF -> kNotPresent, other non-zero -> kBadStatus,
// then 4108 bytes within 3000 ms into `record` (size >= 4108), CRC unless
// 0xFFFFFFFF.
ExchangeResult ExchangeGetManagerBlock(TargetLink& link, const ExchangeContext& context, int32_t blockCount,
                                       std::span<uint8_t> record);

// A short English name of an outcome, for logs and the CLI.
const char* OutcomeName(ExchangeOutcome outcome);

}  // namespace tarnoset
