#include "flash/block_io.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/tick.h"
#include "flash/flash_results.h"

namespace tarnoset {
namespace {

// The tick lines of the write commands, written into dl_log.txt just before
// each step of the exchange.
std::function<void(ExchangeStep)> TickLines(FlashContext& context, int32_t block, bool smallPage) {
  // Decided once per exchange: with the log closed the exchange gets an empty function, and no
  // line is formatted.
  if (!context.reporter.LogOpen()) return {};
  // The context is captured by reference, so the function must not outlive it. Both users keep it
  // in a local ExchangeContext that ends with the call.
  return [&context, block, smallPage](ExchangeStep step) {
    RunReporter& r = context.reporter;
    switch (step) {
      case ExchangeStep::kSendCommand:
        if (smallPage) {
          r.WriteLog(Format("%08X: Write block(sp) #%d  command\n", TickCount(), block));
        } else {
          r.WriteLog(Format("%08X: Write block #%d multi page command\n", TickCount(), block));
        }
        break;
      case ExchangeStep::kWriteData:
        if (!smallPage) r.WriteLog(Format("%08X: Write data\n", TickCount()));
        break;
      case ExchangeStep::kWaitResponse:
        if (!smallPage) r.WriteLog(Format("%08X: Wait response from target\n", TickCount()));
        break;
      case ExchangeStep::kGotResponse:
        if (!smallPage) r.WriteLog(Format("%08X: Get response from target\n", TickCount()));
        break;
    }
  };
}

// The expected CRC in the message is computed again from `sent`, so that must be the very bytes
// given to the exchange. An outcome without a case of its own becomes 3 and sets no message.
int32_t SerialWritePagesResult(FlashContext& context, const ExchangeResult& r, std::span<const uint8_t> sent) {
  switch (r.outcome) {
    case ExchangeOutcome::kOk: return 0;
    case ExchangeOutcome::kBadMagic:
    case ExchangeOutcome::kBadStatus:
      context.Fail(Format("Write nb fial %x, %x", r.response.magic, r.response.status));
      return 4;
    case ExchangeOutcome::kBadCrc:
      context.Fail(Format("CRC32 Check Exp: 0x%x, Act: 0x%x", Crc32(sent.data(), sent.size()), r.response.crc));
      return 5;
    default: return 3;
  }
}

// Codes 3 and 4 each stand for more than one failure here; only the message tells a missing ECC
// answer from a missing response, or a bad status from an ECC mismatch.
int32_t UsbWritePagesResult(FlashContext& context, const ExchangeResult& r) {
  switch (r.outcome) {
    case ExchangeOutcome::kOk: return 0;
    case ExchangeOutcome::kFrameNotSent:
      context.reporter.WriteLog(Format("usb tx command fail, error code #%d!\n", r.linkCode));
      return 1;
    case ExchangeOutcome::kDataNotSent: {
      const std::string text = Format("\nUSB device write error(write_nf_multi_page), #%d", r.linkCode);
      context.Fail(text);
      context.reporter.ShowStatus(text);
      context.reporter.WriteLog(text);
      return -999;
    }
    case ExchangeOutcome::kBadMagic:
    case ExchangeOutcome::kBadStatus:
      context.SetMessageAndLog(Format("\nWrite nb fial %x, %x\n", r.response.magic, r.response.status));
      return 4;
    case ExchangeOutcome::kDataMissing:
      context.SetMessageAndLog(Format("\nusb rx ecc code fail, error code #%d!\n", r.linkCode));
      return 3;
    case ExchangeOutcome::kEccMismatch:
      context.SetMessageAndLog("ECC code unmatch, wrong in program or data transfer!\r\n");
      return 4;
    case ExchangeOutcome::kInvalidRequest:
      context.SetMessageAndLog("\nnew memory fail(write_nf_multi_page), maybe used up.\n");
      return -1;
    default: context.SetMessageAndLog(Format("\nusb rx command fail, error code #%d!\n", r.linkCode)); return 3;
  }
}

}  // namespace

void PauseBeforeRetry(FlashContext& context, bool plainPause) {
  constexpr uint32_t kPlainPauseMs = 200;
  if (plainPause) {
    context.PumpAndSleep(kPlainPauseMs);
    return;
  }
  // Pending transfers are cancelled before the pause, so leftovers of the failed attempt do not
  // wait through it into the next one. The plain pause leaves them alone.
  context.link.CancelPending();
  context.PumpAndSleep(context.Traits().retryPauseMs);
}

int32_t WritePages(FlashContext& context, std::span<const uint8_t> data, int32_t block, int32_t firstPage,
                   int32_t count, bool withSpare) {
  const int32_t unit = UnitSize(context.chip, withSpare);
  const auto total = static_cast<size_t>(count) * static_cast<size_t>(unit);
  ExchangeContext exchange = context.Exchange();
  exchange.beforeStep = TickLines(context, block, false);
  const auto sent = data.first(std::min(total, data.size()));
  const ExchangeResult r = ExchangeWriteMultiPage(context.link, exchange, block, firstPage, count, unit, sent);
  return context.Policy().tellAnswerFailuresApart ? UsbWritePagesResult(context, r)
                                                  : SerialWritePagesResult(context, r, sent);
}

int32_t WriteBlock(FlashContext& context, std::span<const uint8_t> data, int32_t block, bool withSpare,
                   int32_t length) {
  const FlashChipInfo& chip = context.chip;
  const int32_t chunk = context.Traits().writeChunkBytes;
  const int32_t pagesPerChunk = chunk / chip.PageSize;
  const int32_t unit = UnitSize(chip, withSpare);
  const int32_t chunkBytes = withSpare ? unit * pagesPerChunk : chunk;
  const int32_t wholeChunks = length / chunkBytes;
  if (context.Policy().logSteps) {
    context.SetMessageAndLog(Format("\nWrite block#%d, prog multi blocks loops #%d!\n", block, wholeChunks));
  }
  for (int32_t k = 0; k < wholeChunks; ++k) {
    const auto piece =
        data.subspan(static_cast<size_t>(k) * static_cast<size_t>(chunkBytes), static_cast<size_t>(chunkBytes));
    const int32_t r = WritePages(context, piece, block, k * pagesPerChunk, pagesPerChunk, withSpare);
    if (r != 0) return r + kWriteBlockOffset;
  }
  const int32_t remainder = length % chunkBytes;
  if (remainder > 0) {
    // Only the last, short chunk is copied: its last page is padded with 0xFF.
    std::vector<uint8_t> padded(static_cast<size_t>(chunkBytes), 0xFF);
    const auto rest = data.subspan(static_cast<size_t>(wholeChunks) * static_cast<size_t>(chunkBytes),
                                   static_cast<size_t>(remainder));
    std::copy(rest.begin(), rest.end(), padded.begin());
    const int32_t pages = (remainder - 1) / unit + 1;
    const int32_t r = WritePages(context, padded, block, wholeChunks * pagesPerChunk, pages, withSpare);
    if (r != 0) return r + kWriteBlockOffset;
  }
  if (context.Policy().logSteps) context.SetMessageAndLog(Format("Write block#%d successfully!\n\n", block));
  return 0;
}

int32_t WriteBlockSmallPage(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare,
                            int32_t length) {
  // Must come before the cast to size_t below, which would turn a negative length into a huge one.
  if (length > static_cast<int32_t>(kMaxSmallPageBytes) || length < 0) return -1000;
  const int32_t unit = UnitSize(context.chip, withSpare);
  ExchangeContext exchange = context.Exchange();
  exchange.beforeStep = TickLines(context, block, true);
  const ExchangeResult r =
      ExchangeWriteBlockSp(context.link, exchange, block, unit, buffer, static_cast<size_t>(length));
  // Shares its code with the length check above and sets no message; the other failures all become
  // one code with a message.
  if (r.outcome == ExchangeOutcome::kInvalidRequest) return -1000;
  if (!r.Ok()) {
    context.Fail(Format("program(sp) block%d fail.", block));
    return kWriteBlockSpFailed;
  }
  return 0;
}

// Failures come back as codes only, with no message or log line, so the caller has to report them.
int32_t ReadBlock(FlashContext& context, std::span<uint8_t> buffer, int32_t block, bool withSpare) {
  const int32_t unit = UnitSize(context.chip, withSpare);
  const ExchangeResult r =
      ExchangeReadBlock(context.link, context.Exchange(), block, PagesPerBlock(context.chip), unit, buffer);
  switch (r.outcome) {
    case ExchangeOutcome::kOk: return 0;
    // A negative failedUnit counts as page 0, which keeps the code at 1001 or above.
    case ExchangeOutcome::kDataMissing: return 1001 + std::max(r.failedUnit, 0);
    case ExchangeOutcome::kBadMagic:
    case ExchangeOutcome::kBadStatus: return 1010;
    case ExchangeOutcome::kBadCrc: return 1100;
    default: return 1000;
  }
}

int32_t ReadPage(FlashContext& context, std::span<uint8_t> buffer, int32_t block, int32_t page, int32_t count) {
  // The limit includes the spare area, so a caller can read a page together with its spare bytes.
  const int32_t maxCount = context.chip.PageSize + context.chip.SpareSize;
  const ExchangeResult r = ExchangeReadPage(context.link, context.Exchange(), block, page, count, maxCount, buffer);
  switch (r.outcome) {
    case ExchangeOutcome::kOk: return 0;
    case ExchangeOutcome::kBadMagic:
    case ExchangeOutcome::kBadStatus: return 101;
    case ExchangeOutcome::kDataMissing: return 111;
    case ExchangeOutcome::kBadCrc: return 110;
    default: return 100;
  }
}

}  // namespace tarnoset
