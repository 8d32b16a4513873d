// Whatever the RAM loader sends back: every command exchange, on either
// link, and the flash operations that interpret the answers (IBT, manager
// block, block and page reads, block writes) against a link whose far end
// is the fuzzer's bytes. The frame codec must round-trip; an exchange must
// never read more than the link gave it, write outside its buffer, or call
// a failure success.
//
// Input: byte 0 picks the exchange, byte 1 the link (bit 0: USB), byte 2
// the geometry; the rest is what the loader sends.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/engine_core.h"
#include "flash/block_io.h"
#include "flash/erase.h"
#include "flash/flash_context.h"
#include "flash/manager_block_io.h"
#include "fuzz/fuzz_folder.h"
#include "link/frame_codec.h"
#include "link/target_protocol.h"

using namespace tarnoset;

namespace {

constexpr const char* kName = "fuzz_loader_answers";

// The loader's side is the fuzzer's bytes; an answer that runs out is
// missing at once, so that no input waits.
class ScriptedLink : public TargetLink {
 public:
  ScriptedLink(LinkKind kind, const uint8_t* bytes, size_t n)
      : kind_(kind), traits_(TraitsOf(kind)), input_(bytes, bytes + n) {
    traits_.retryPauseMs = 0;  // a repeated request waits for nothing here
  }
  LinkKind Kind() const override { return kind_; }
  const LinkTraits& Traits() const override { return traits_; }
  int32_t SendCommand(const FrameBytes& frame) override {
    const CommandFrame command = CommandFrame::Unpack(frame);
    Check(command.magic == FrameMagic, "command without the magic");
    Check(CommandFrame::Unpack(command.Pack()).Pack() == frame, "command frame does not round-trip");
    ++commands;
    return kLinkDone;
  }
  int32_t WriteData(const uint8_t*, size_t n) override {
    written += n;
    return kLinkDone;
  }
  int32_t ReadExact(uint8_t* buffer, size_t n, uint32_t) override {
    if (input_.size() < n) return kLinkNotDone;
    std::copy_n(input_.begin(), n, buffer);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return kLinkDone;
  }
  int32_t WaitForByte(uint8_t value, uint32_t) override {
    while (!input_.empty()) {
      const uint8_t b = input_.front();
      input_.pop_front();
      if (b == value) return kLinkDone;
      if (kind_ == LinkKind::kUsb) return kLinkNotDone;
    }
    return kLinkNotDone;
  }
  void PurgeInput() override {}

  static void Check(bool condition, const char* what) { fuzz::Check(condition, kName, what); }

  size_t commands = 0;
  size_t written = 0;

 private:
  LinkKind kind_;
  LinkTraits traits_;
  std::deque<uint8_t> input_;
};

FlashChipInfo Geometry(uint8_t choice) {
  switch (choice % 4) {
    case 0: return {1024, 0x4000, 2048, 64, 0, 0};
    case 1: return {4096, 0x4000, 512, 16, 0, 0};
    case 2: return {2048, 0x20000, 2048, 64, 0, 0};
    default: return {2048, 0x40000, 4096, 128, 0, 0};
  }
}

// A response frame at the start of the answer bytes, if there are 64.
void CheckCodec(const uint8_t* bytes, size_t n) {
  if (n < kFrameSize) return;
  FrameBytes frame;
  std::memcpy(frame.data(), bytes, kFrameSize);
  const ResponseFrame response = ResponseFrame::Unpack(frame);
  fuzz::Check(response.Pack() == frame, kName, "response frame does not round-trip");
  for (size_t offset = 4; offset <= 60; offset += 4) (void)response.WordAt(offset);
  (void)Crc32(bytes, n);
  if (n >= 256) (void)NandEcc(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t which = data[0];
  const LinkKind kind = (data[1] & 1) != 0 ? LinkKind::kUsb : LinkKind::kSerial;
  const FlashChipInfo chip = Geometry(data[2]);
  const uint8_t* answer = data + 3;
  const size_t answerSize = size - 3;
  CheckCodec(answer, answerSize);

  ScriptedLink link(kind, answer, answerSize);
  EngineCore core(kind);
  FlashContext context(core, link, chip);
  const ExchangeContext exchange;  // no engine: nothing to pump, no stop

  const auto pages = PagesPerBlock(chip);
  const auto unit = UnitSize(chip, (which & 0x80) != 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(pages) * static_cast<size_t>(chip.PageSize + chip.SpareSize), 0);

  switch (which & 0x0F) {
    case 0: {
      const ExchangeResult r = ExchangeReadNandId(link, exchange);
      if (r.Ok()) fuzz::Check(r.response.magic == FrameMagic && r.response.status == 0, kName, "READ_NAND_ID");
      break;
    }
    case 1: (void)ExchangeSetNandParam(link, exchange, chip); break;
    case 2: {
      const int32_t r = ReadIbt(context);
      fuzz::Check(r == 0 || r == 4000 || r == 4001 || r == 4010, kName, "ReadIbt code");
      break;
    }
    case 3: {
      const int32_t r = GetManagerBlock(context);
      fuzz::Check(r == 0 || r == -1 || r == 1000 || r == 1001 || r == 1010 || r == 1011 || r == 1100, kName,
                  "GetManagerBlock code");
      if (r != 0) fuzz::Check(!context.managerBlock.IsValid(), kName, "failed read left a valid record");
      if (r == 0 && context.managerBlock.IsValid()) {
        // Every replacement the run would follow lies in the reservoir.
        for (int32_t b = 0; b < chip.BlockCount; ++b) {
          const auto to = ReplacementOf(context.managerBlock, b, chip.BlockCount);
          if (to) fuzz::Check(*to >= ReservoirStart(chip) && *to < chip.BlockCount, kName, "replacement");
        }
      }
      break;
    }
    case 4: {
      const int32_t r = ReadBlock(context, buffer, 7, (which & 0x80) != 0);
      fuzz::Check(r == 0 || r == 1000 || r == 1010 || r == 1100 || (r > 1000 && r <= 1001 + pages), kName,
                  "ReadBlock code");
      break;
    }
    case 5: {
      const int32_t count = static_cast<int32_t>(answerSize % (2 * static_cast<size_t>(unit) + 1));
      const int32_t r = ReadPage(context, buffer, 0, 3, count);
      fuzz::Check(r == 0 || r == 100 || r == 101 || r == 110 || r == 111, kName, "ReadPage code");
      break;
    }
    case 6: {
      std::vector<uint8_t> block(buffer.size(), 0x3C);
      const int32_t length = static_cast<int32_t>(answerSize % (buffer.size() + 1));
      if (IsSmallPage(chip)) {
        const int32_t r = WriteBlockSmallPage(context, block, 9, (which & 0x80) != 0, std::min(length, 0x10000));
        fuzz::Check(r == 0 || r == 3010 || r == -1000, kName, "WriteBlockSmallPage code");
      } else {
        const int32_t bound = (which & 0x80) != 0 ? RawBlockSize(chip) : chip.BlockSize;
        const int32_t r = WriteBlock(context, block, 9, (which & 0x80) != 0, std::min(length, bound));
        fuzz::Check(r == 0 || (r >= 99 && r <= 105) || r == -899 || r == 99, kName, "WriteBlock code");
        if (r == 0 && kind == LinkKind::kUsb && length > 0) {
          fuzz::Check(answerSize >= kFrameSize, kName, "USB write succeeded without an answer");
        }
      }
      break;
    }
    case 7: {
      const int32_t r = EraseBlocks(context, 5, 6);
      fuzz::Check(r == 0 || r == 3000 || r == 3010, kName, "EraseBlocks code");
      break;
    }
    case 8: {
      const ExchangeResult r = ExchangeInitSdi(link, exchange, 0x20F00000);
      if (r.Ok()) fuzz::Check(r.response.magic == FrameMagic, kName, "INIT_SDI");
      break;
    }
    default: {
      // Several exchanges over one stream of answers, as a run meets them.
      Ibt ibt;
      (void)ExchangeGetIbt(link, exchange, chip.BlockCount, ibt);
      std::vector<uint8_t> record(kManagerBlockBytes);
      (void)ExchangeGetManagerBlock(link, exchange, chip.BlockCount, record);
      int32_t count = chip.PageSize;
      (void)ExchangeReadPage(link, exchange, 0, 0, count, chip.PageSize + chip.SpareSize, buffer);
      (void)ExchangeReadBlock(link, exchange, 1, pages, unit, buffer);
      (void)ExchangeEraseBlock(link, exchange, 2, 3);
      break;
    }
  }
  return 0;
}
