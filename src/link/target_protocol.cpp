/*
 * Runs one RAM loader command per function: builds the frame, sends it, moves the data that belong
 * to it, reads the answer and reports the outcome in an ExchangeResult. The link's traits, not its
 * kind, choose between ack byte and response frame, one write and several pieces, CRC and ECC.
 * Some commands answer with data before the frame and others after it, so the reads must keep each
 * command's own order. Nothing is retried here and no state is kept between calls.
 */
#include "link/target_protocol.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/little_endian.h"
#include "common/tick.h"

namespace tarnoset {
namespace {

// The list may hold at most seven values, the size of params; parameters left out stay zero.
CommandFrame MakeFrame(uint16_t code, std::initializer_list<uint32_t> params) {
  CommandFrame frame;
  frame.code = code;
  size_t i = 0;
  for (uint32_t p : params) frame.params[i++] = p;
  return frame;
}

// The callbacks of the context are optional, here and in the two helpers below. Without
// stopRequested an exchange counts as never stopped.
void Before(const ExchangeContext& context, ExchangeStep step) {
  if (context.beforeStep) context.beforeStep(step);
}

void Pump(const ExchangeContext& context) {
  if (context.pumpMessages) context.pumpMessages();
}

bool Stopped(const ExchangeContext& context) { return context.stopRequested && context.stopRequested(); }

// Works on a copy, so the link code and response gathered so far travel back together with the
// outcome.
ExchangeResult Failure(ExchangeResult result, ExchangeOutcome outcome) {
  result.outcome = outcome;
  return result;
}

// Reads the 64 bytes of a response frame; on success result.response holds it.
bool ReadFrame(TargetLink& link, uint32_t limitMs, ExchangeResult& result) {
  FrameBytes bytes{};
  result.linkCode = link.ReadExact(bytes.data(), bytes.size(), limitMs);
  // linkCode keeps the link's own value for the caller's messages, and response is left as it was.
  if (result.linkCode != kLinkDone) {
    result.outcome = ExchangeOutcome::kAnswerMissing;
    return false;
  }
  result.response = ResponseFrame::Unpack(bytes);
  return true;
}

// Call this only after ReadFrame succeeded: an unfilled response has magic 0 and would be reported
// as kBadMagic.
bool CheckMagic(ExchangeResult& result) {
  if (result.response.magic == FrameMagic) return true;
  result.outcome = ExchangeOutcome::kBadMagic;
  return false;
}

// Frame, magic and a zero status: the common answer of most commands.
ExchangeResult ReadPlainResponse(TargetLink& link, uint32_t limitMs) {
  ExchangeResult result;
  // The || stops at the first failure, which keeps kAnswerMissing from being overwritten by
  // kBadMagic.
  if (!ReadFrame(link, limitMs, result) || !CheckMagic(result)) return result;
  if (result.response.status != 0) result.outcome = ExchangeOutcome::kBadStatus;
  return result;
}

// No frame is read here, so response stays at its defaults and the caller can judge only outcome
// and linkCode.
ExchangeResult ReadAck(TargetLink& link, uint32_t limitMs) {
  ExchangeResult result;
  result.linkCode = link.WaitForByte(kAck, limitMs);
  if (result.linkCode != kLinkDone) result.outcome = ExchangeOutcome::kAnswerMissing;
  return result;
}

// Touches the outcome only on a mismatch, so it belongs after the magic and status checks. The
// data stay in the buffer even when the CRC is wrong.
void CheckCrc(ExchangeResult& result, const uint8_t* data, size_t n) {
  if (result.response.crc != kNoCrc && result.response.crc != Crc32(data, n)) {
    result.outcome = ExchangeOutcome::kBadCrc;
  }
}

}  // namespace

ExchangeResult ExchangeSetBaudRate(TargetLink& link, const ExchangeContext& context, uint32_t speed) {
  // The send's link code is dropped and no answer is read, so the result does not tell whether the
  // loader changed speed; a later exchange has to show that. The host's own port speed is not
  // changed here.
  link.SendCommand(MakeFrame(CMD_SET_BAUD_RATE, {speed}).Pack());
  // The loader answers nothing; it needs the pause to switch its UART.
  if (context.pumpAndSleep) {
    context.pumpAndSleep(500);
  } else {
    SleepMs(500);
  }
  return {};
}

ExchangeResult ExchangeReadNandId(TargetLink& link, const ExchangeContext&) {
  const LinkTraits& traits = link.Traits();
  // A failed send is not examined; it shows up as a missing answer once the frame limit passes. On
  // success the result words are left in result.response for the caller to interpret.
  link.SendCommand(MakeFrame(CMD_READ_NAND_ID, {}).Pack());
  return ReadPlainResponse(link, traits.frameLimitMs);
}

ExchangeResult ExchangeSetNandParam(TargetLink& link, const ExchangeContext&, const FlashChipInfo& chip) {
  const LinkTraits& traits = link.Traits();
  // The order fixes the meaning: P1 to P6 are block count, block size, page size, spare size and
  // the two flags, and P7 stays 0.
  const CommandFrame frame =
      MakeFrame(CMD_SET_NAND_PARAM, {static_cast<uint32_t>(chip.BlockCount), static_cast<uint32_t>(chip.BlockSize),
                                     static_cast<uint32_t>(chip.PageSize), static_cast<uint32_t>(chip.SpareSize),
                                     SmallPageFlag(chip), LargeArrayFlag(chip)});
  link.SendCommand(frame.Pack());
  // Serial answers with one byte. On USB the whole frame has to be read although it decides
  // nothing, or its 64 bytes would be taken for the start of the next answer.
  if (traits.ackAnswers) return ReadAck(link, traits.ackLimitMs);
  ExchangeResult result;
  ReadFrame(link, traits.frameLimitMs, result);  // contents not examined
  return result;
}

ExchangeResult ExchangeGetIbt(TargetLink& link, const ExchangeContext&, int32_t blockCount, Ibt& ibt) {
  const LinkTraits& traits = link.Traits();
  // Cleared before anything is sent, so a failing return leaves an empty table and not one from an
  // earlier call.
  ibt.Clear();
  link.SendCommand(MakeFrame(CMD_GET_IBT, {static_cast<uint32_t>(blockCount)}).Pack());
  ExchangeResult result;
  if (!ReadFrame(link, traits.frameLimitMs, result) || !CheckMagic(result)) return result;
  // The loader reports small positive statuses for a good read.
  if (result.response.status > 20) return Failure(result, ExchangeOutcome::kBadStatus);
  // A status of 1 to 20 stays in result.response, so callers must go by the outcome and not expect
  // a zero status. The table is returned without a CRC comparison.
  result.linkCode = link.ReadExact(ibt.bytes.data(), ibt.bytes.size(), traits.dataLimitMs);
  if (result.linkCode != kLinkDone) {
    ibt.Clear();
    return Failure(result, ExchangeOutcome::kDataMissing);
  }
  return result;
}

ExchangeResult ExchangeWriteMultiPage(TargetLink& link, const ExchangeContext& context, int32_t block,
                                      int32_t firstPage, int32_t pageCount, int32_t unitSize,
                                      std::span<const uint8_t> data) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  // A page count of 0 passes and sends a frame that announces no data; a unit size of 0 does not.
  if (pageCount < 0 || unitSize <= 0) return Failure(result, ExchangeOutcome::kInvalidRequest);
  const size_t total = static_cast<size_t>(pageCount) * static_cast<size_t>(unitSize);
  // P5 carries the total in 32 bits, hence the upper limit. The size test keeps the CRC, the
  // writes and the ECC comparison inside the span.
  if (data.size() < total || total > UINT32_MAX) return Failure(result, ExchangeOutcome::kInvalidRequest);

  // Computed before the send because it travels in P7; the same value is compared with the
  // response at the end.
  const uint32_t expected = traits.crcInWriteCommand ? Crc32(data.data(), total) : 0;
  const CommandFrame frame =
      MakeFrame(CMD_WRITE_MULTI_PAGE,
                {static_cast<uint32_t>(block), static_cast<uint32_t>(firstPage), static_cast<uint32_t>(pageCount),
                 static_cast<uint32_t>(unitSize), static_cast<uint32_t>(total), 0, expected});
  // Purging has to precede the frame, since a later purge could throw away the answer.
  if (traits.purgeBeforeBulk) link.PurgeInput();

  // The frame answers the data; the ECC codes follow it where the link has
  // them (a frame that tells a failure comes without them).
  const AnswerStep answer[] = {
      {1, static_cast<uint32_t>(kFrameSize)},
      {traits.eccAfterWrite ? 1u : 0u, static_cast<uint32_t>(static_cast<size_t>(pageCount) * kEccBytesPerPage)}};
  // Has to come before the frame goes out, as the link may post its reads now. For 64 pages with
  // ECC the shape is one read of 64 bytes, then one of 64 * 32 = 2048.
  link.ExpectAnswer(answer);
  // In pieces, the data go back to back behind the frame: the next piece is
  // always posted behind the one being sent (the first behind the frame),
  // and each is then waited for in turn, so that the bus never waits for
  // the host within a command.
  const bool inPieces = traits.dataPieceBytes != 0;
  size_t posted = 0;
  // Posts one piece, the last possibly shorter, and does nothing once all bytes are posted, so the
  // loop below can call it on every pass.
  auto postNext = [&] {
    if (posted == total) return;
    const size_t n = std::min(traits.dataPieceBytes, total - posted);
    link.PostData(data.data() + posted, n);
    posted += n;
  };
  Before(context, ExchangeStep::kSendCommand);
  int32_t sent;
  if (inPieces) {
    link.PostCommand(frame.Pack());
    postNext();
    sent = link.WaitCommand();
  } else {
    sent = link.SendCommand(frame.Pack());
  }
  // Where examineFrameWrite is off, a failed send is passed over here and surfaces as a missing
  // answer.
  if (traits.examineFrameWrite && sent != kLinkDone) {
    // The first piece may already be posted behind the failed frame. Left there, its result would
    // be taken by the next command's WaitData.
    if (inPieces) link.DropData();
    result.linkCode = sent;
    return Failure(result, ExchangeOutcome::kFrameNotSent);
  }

  Before(context, ExchangeStep::kWriteData);
  if (!inPieces) {
    link.WriteData(data.data(), total);  // one write; the answer tells
  } else {
    // offset counts bytes whose write completed, posted those handed to the link, and at most two
    // pieces are outstanding. For 131072 bytes in pieces of 65536, the first pass posts the second
    // piece and waits for the first; the second pass posts nothing and waits for the second.
    for (size_t offset = 0; offset < total;) {
      // Same arithmetic as in postNext, so n is the size of the oldest posted piece, the one
      // WaitData reports on.
      const size_t n = std::min(traits.dataPieceBytes, total - offset);
      postNext();
      result.linkCode = link.WaitData();
      if (result.linkCode != kLinkDone) {
        link.DropData();
        return Failure(result, ExchangeOutcome::kDataNotSent);
      }
      offset += n;
      if (context.showElapsed) context.showElapsed();
      Pump(context);
      // A stop after the last piece is not acted on here: the loader has all its data, so its
      // answer is still read.
      if (offset < total && Stopped(context)) {
        // The loader still waits for the rest: no answer can come.
        link.DropData();
        result.linkCode = kLinkNotDone;
        return Failure(result, ExchangeOutcome::kAnswerMissing);
      }
    }
  }

  Before(context, ExchangeStep::kWaitResponse);
  if (!ReadFrame(link, traits.slowFrameLimitMs, result)) return result;
  Before(context, ExchangeStep::kGotResponse);
  if (!CheckMagic(result)) return result;
  // Returning here also avoids waiting out eccLimitMs for codes that do not come.
  if (result.response.status != 0) return Failure(result, ExchangeOutcome::kBadStatus);

  // Stricter than CheckCrc: kNoCrc gets no exemption, the loader must return the very CRC that was
  // sent.
  if (traits.crcInWriteCommand && result.response.crc != expected) {
    return Failure(result, ExchangeOutcome::kBadCrc);
  }
  if (traits.eccAfterWrite) {
    std::vector<uint8_t> ecc(static_cast<size_t>(pageCount) * kEccBytesPerPage);
    result.linkCode = link.ReadExact(ecc.data(), ecc.size(), traits.eccLimitMs);
    if (result.linkCode != kLinkDone) return Failure(result, ExchangeOutcome::kDataMissing);
    // Eight codes per page over consecutive 256-byte pieces from the start;
    // only pieces that lie wholly within the data sent can be compared.
    const size_t pieces = std::min(static_cast<size_t>(pageCount) * 8, total / 256);
    // Two pages of 2112 bytes bring 16 codes and hold 4224 / 256 = 16 whole pieces; the last 128
    // bytes are not compared. With 512-byte units only 1024 / 256 = 4 of the 16 codes are.
    for (size_t j = 0; j < pieces; ++j) {
      if (LoadLe32(&ecc[4 * j]) != NandEcc(data.data() + 256 * j)) {
        return Failure(result, ExchangeOutcome::kEccMismatch);
      }
    }
  }
  return result;
}

// Writes into the caller's buffer: the bytes from length up to the next whole unit become 0xFF, so
// the span must have room for the padded size and not just for length.
ExchangeResult ExchangeWriteBlockSp(TargetLink& link, const ExchangeContext& context, int32_t block, int32_t unitSize,
                                    std::span<uint8_t> buffer, size_t length) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  if (unitSize <= 0 || length > kMaxSmallPageBytes) return Failure(result, ExchangeOutcome::kInvalidRequest);
  const size_t unit = static_cast<size_t>(unitSize);
  // Rounds up to whole units: length 1000 with unit 512 gives 1511 / 512 = 2 units and 1024 padded
  // bytes, so bytes 1000 to 1023 are filled.
  const size_t units = (length + unit - 1) / unit;
  const size_t padded = units * unit;
  if (buffer.size() < padded) return Failure(result, ExchangeOutcome::kInvalidRequest);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin() + static_cast<std::ptrdiff_t>(padded),
            uint8_t{0xFF});

  // Built after the padding, because the CRC in P7 covers the padded bytes, exactly those that
  // WriteData sends.
  const CommandFrame frame =
      MakeFrame(CMD_WRITE_BLOCK_SP,
                {static_cast<uint32_t>(block), static_cast<uint32_t>(units), 1, static_cast<uint32_t>(unitSize),
                 static_cast<uint32_t>(padded), 0, Crc32(buffer.data(), padded)});
  if (traits.purgeBeforeBulk) link.PurgeInput();
  Before(context, ExchangeStep::kSendCommand);
  link.SendCommand(frame.Pack());
  Before(context, ExchangeStep::kWriteData);
  link.WriteData(buffer.data(), padded);
  Before(context, ExchangeStep::kWaitResponse);
  // The link codes of both sends are ignored; a failure in either shows as a missing ack. This
  // command expects the byte whatever ackAnswers says.
  return ReadAck(link, traits.ackLimitMs);
}

ExchangeResult ExchangeEraseBlock(TargetLink& link, const ExchangeContext&, int32_t first, int32_t end) {
  const LinkTraits& traits = link.Traits();
  // Without eraseRange the end is not sent and P4 is 0, so the caller must issue one command for
  // each block.
  const uint32_t endWord = traits.eraseRange ? static_cast<uint32_t>(end) : 0;
  link.SendCommand(MakeFrame(CMD_ERASE_BLOCK, {static_cast<uint32_t>(first), 0, 0, endWord}).Pack());
  if (traits.ackAnswers) return ReadAck(link, traits.ackLimitMs);
  return ReadPlainResponse(link, traits.frameLimitMs);
}

ExchangeResult ExchangeReadBlock(TargetLink& link, const ExchangeContext& context, int32_t block, int32_t pagesPerBlock,
                                 int32_t unitSize, std::span<uint8_t> buffer) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  if (pagesPerBlock < 0 || unitSize <= 0) return Failure(result, ExchangeOutcome::kInvalidRequest);
  const size_t unit = static_cast<size_t>(unitSize);
  const size_t total = static_cast<size_t>(pagesPerBlock) * unit;
  if (buffer.size() < total) return Failure(result, ExchangeOutcome::kInvalidRequest);

  if (traits.purgeBeforeBulk) link.PurgeInput();
  // The data come first, one unit per page; the frame follows them.
  const AnswerStep answer[] = {{static_cast<uint32_t>(pagesPerBlock), static_cast<uint32_t>(unitSize)},
                               {1, static_cast<uint32_t>(kFrameSize)}};
  // The shape must match the reads below one for one: 64 pages of 2112 bytes mean 64 reads of
  // 2112, then one of 64.
  link.ExpectAnswer(answer);
  link.SendCommand(MakeFrame(CMD_READ_BLOCK, {static_cast<uint32_t>(block), static_cast<uint32_t>(pagesPerBlock),
                                              static_cast<uint32_t>(unitSize)})
                       .Pack());
  for (int32_t i = 0; i < pagesPerBlock; ++i) {
    // Each unit gets the full limit anew, so a slow block of 64 pages may take up to 64 * 3000 ms
    // without failing.
    result.linkCode = link.ReadExact(buffer.data() + static_cast<size_t>(i) * unit, unit, traits.dataLimitMs);
    if (result.linkCode != kLinkDone) {
      // Counted from 0, so it is also the number of units that arrived whole before the failure.
      result.failedUnit = i;
      return Failure(result, ExchangeOutcome::kDataMissing);
    }
    Pump(context);
  }
  // By now the buffer already holds the block, so a bad magic, status or CRC leaves its bytes in
  // place. Callers must check the outcome before they use them.
  if (!ReadFrame(link, traits.frameLimitMs, result) || !CheckMagic(result)) return result;
  if (result.response.status != 0) return Failure(result, ExchangeOutcome::kBadStatus);
  CheckCrc(result, buffer.data(), total);
  return result;
}

ExchangeResult ExchangeReadPage(TargetLink& link, const ExchangeContext&, int32_t block, int32_t page, int32_t& count,
                                int32_t maxCount, std::span<uint8_t> buffer) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  // count is both input and output: a request for 3000 with maxCount 2048 becomes 2048, and the
  // caller sees that value even if the exchange then fails.
  if (count > maxCount) count = maxCount;
  // The sign is tested before the cast, which would turn a negative count into a huge size. A
  // negative maxCount ends here too, through the line above.
  if (count < 0 || buffer.size() < static_cast<size_t>(count)) return Failure(result, ExchangeOutcome::kInvalidRequest);
  const size_t n = static_cast<size_t>(count);

  if (traits.purgeBeforeBulk) link.PurgeInput();
  link.SendCommand(MakeFrame(CMD_READ_PAGE,
                             {static_cast<uint32_t>(block), static_cast<uint32_t>(page), static_cast<uint32_t>(count)})
                       .Pack());
  // Here the frame comes first and the data follow it.
  if (!ReadFrame(link, traits.frameLimitMs, result) || !CheckMagic(result)) return result;
  // Leaving before the data read keeps the buffer untouched when the loader refuses the page.
  if (result.response.status != 0) return Failure(result, ExchangeOutcome::kBadStatus);
  result.linkCode = link.ReadExact(buffer.data(), n, traits.dataLimitMs);
  if (result.linkCode != kLinkDone) return Failure(result, ExchangeOutcome::kDataMissing);
  CheckCrc(result, buffer.data(), n);
  return result;
}

ExchangeResult ExchangeInitSdi(TargetLink& link, const ExchangeContext&, uint32_t argument) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  // The argument travels in P2, with P1 fixed at 0.
  const int32_t sent = link.SendCommand(MakeFrame(CMD_INIT_SDI, {0, argument}).Pack());
  if (traits.examineFrameWrite && sent != kLinkDone) {
    result.linkCode = sent;
    return Failure(result, ExchangeOutcome::kFrameNotSent);
  }
  if (!ReadFrame(link, traits.slowFrameLimitMs, result)) return result;
  // Only the magic decides the outcome. The status and the result words are left in
  // result.response, so the caller must examine them itself.
  CheckMagic(result);
  return result;
}

ExchangeResult ExchangeGetManagerBlock(TargetLink& link, const ExchangeContext&, int32_t blockCount,
                                       std::span<uint8_t> record) {
  const LinkTraits& traits = link.Traits();
  ExchangeResult result;
  // The read length is fixed at kManagerBlockBytes, so a shorter span is refused before anything
  // is sent.
  if (record.size() < kManagerBlockBytes) return Failure(result, ExchangeOutcome::kInvalidRequest);
  if (traits.purgeBeforeBulk) link.PurgeInput();
  link.SendCommand(MakeFrame(CMD_GET_MANAGER_BLOCK,
                             {static_cast<uint32_t>(ReservoirStart(blockCount)), static_cast<uint32_t>(blockCount)})
                       .Pack());
  if (!ReadFrame(link, traits.frameLimitMs, result) || !CheckMagic(result)) return result;
  // Must be tested before the general status check, which would otherwise report it as kBadStatus
  // and hide from the caller that the record is absent and not unreadable.
  if (result.response.status == 0xFF) return Failure(result, ExchangeOutcome::kNotPresent);
  if (result.response.status != 0) return Failure(result, ExchangeOutcome::kBadStatus);
  result.linkCode = link.ReadExact(record.data(), kManagerBlockBytes, traits.dataLimitMs);
  if (result.linkCode != kLinkDone) return Failure(result, ExchangeOutcome::kDataMissing);
  CheckCrc(result, record.data(), kManagerBlockBytes);
  return result;
}

// The switch has no default label, so a compiler can warn when a new outcome lacks a name; the "?"
// catches values outside the enum. The texts are literals and need no freeing.
const char* OutcomeName(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::kOk: return "ok";
    case ExchangeOutcome::kAnswerMissing: return "answer missing";
    case ExchangeOutcome::kBadMagic: return "bad magic";
    case ExchangeOutcome::kBadStatus: return "bad status";
    case ExchangeOutcome::kNotPresent: return "not present";
    case ExchangeOutcome::kDataMissing: return "data missing";
    case ExchangeOutcome::kBadCrc: return "bad CRC";
    case ExchangeOutcome::kEccMismatch: return "ECC mismatch";
    case ExchangeOutcome::kFrameNotSent: return "frame not sent";
    case ExchangeOutcome::kDataNotSent: return "data not sent";
    case ExchangeOutcome::kInvalidRequest: return "invalid request";
  }
  return "?";
}

}  // namespace tarnoset
