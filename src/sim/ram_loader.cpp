/*
 * Decodes the loader's command stream, carries the commands out on the emulated flash and produces
 * timed answers and events. Feed looks for the frame magic and fills frame_; FrameComplete then
 * either waits for the payload of a write or goes straight to Execute, which picks the handling by
 * command code and loader flavour. frame_ must stay untouched while a command executes, because P
 * and ResponseFrame read from it. Times are passed along rather than read from a clock: a command
 * is stamped with the arrival of its last byte.
 */
#include "sim/ram_loader.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/little_endian.h"
#include "sim/sim_crc.h"

namespace tarnoset::sim {
namespace {

// Bit k set: parameter word Pk belongs to the command. A parameter that
// must be zero (P6 of the writes, P4 of a serial erase) counts as unnamed,
// so a non-zero value is reported.
uint32_t NamedParameters(uint32_t code) {
  auto bits = [](std::initializer_list<int> ks) {
    uint32_t m = 0;
    for (int k : ks) m |= 1u << k;
    return m;
  };
  switch (code) {
    case CMD_SET_BAUD_RATE: return bits({1});
    case CMD_READ_NAND_ID: return 0;
    case CMD_SET_NAND_PARAM: return bits({1, 2, 3, 4, 5, 6});
    case CMD_GET_IBT: return bits({1});
    case CMD_WRITE_MULTI_PAGE: return bits({1, 2, 3, 4, 5, 7});
    case CMD_WRITE_BLOCK_SP: return bits({1, 2, 3, 4, 5, 7});
    case CMD_ERASE_BLOCK: return bits({1, 4});
    case CMD_READ_BLOCK: return bits({1, 2, 3});
    case CMD_READ_PAGE: return bits({1, 2, 3});
    case CMD_INIT_SDI: return bits({1, 2});
    case CMD_GET_MANAGER_BLOCK: return bits({1, 2});
    default: return 0;
  }
}

// Tests for the "CMD_" prefix, so a command counts as known only once LoaderCommandName has a case
// for it. A new command also needs its entry in NamedParameters, or its non-zero parameters are
// reported as stray bytes.
bool KnownCommand(uint32_t code) { return std::string(LoaderCommandName(code)).rfind("CMD_", 0) == 0; }

}  // namespace

const char* LoaderCommandName(uint32_t code) {
  switch (code) {
    case CMD_SET_BAUD_RATE: return "CMD_SET_BAUD_RATE";
    case CMD_READ_NAND_ID: return "CMD_READ_NAND_ID";
    case CMD_SET_NAND_PARAM: return "CMD_SET_NAND_PARAM";
    case CMD_GET_IBT: return "CMD_GET_IBT";
    case CMD_WRITE_MULTI_PAGE: return "CMD_WRITE_MULTI_PAGE";
    case CMD_WRITE_BLOCK_SP: return "CMD_WRITE_BLOCK_SP";
    case CMD_ERASE_BLOCK: return "CMD_ERASE_BLOCK";
    case CMD_READ_BLOCK: return "CMD_READ_BLOCK";
    case CMD_READ_PAGE: return "CMD_READ_PAGE";
    case CMD_INIT_SDI: return "CMD_INIT_SDI";
    case CMD_GET_MANAGER_BLOCK: return "CMD_GET_MANAGER_BLOCK";
    default: return "unknown";
  }
}

void RamLoader::Start(Nanos at, LoaderFlavour flavour) {
  running_ = true;
  flavour_ = flavour;
  if (flavour_ == LoaderFlavour::kUsb) {
    io_.Emit({{"stage", "loader"}, {"command", "start"}, {"flavour", "usb"}}, at);
    return;
  }
  io_.line = {115200, 10};
  io_.Send({0xBE}, at + kStartSignalDelay);
  io_.Emit({{"stage", "loader"}, {"command", "start"}, {"answer", "BE"}}, at);
}

// Word 0 holds the magic and the command code, so parameter k starts at byte 4 * k: P(5) is bytes
// 20 to 23.
uint32_t RamLoader::P(int k) const { return LoadLe32(frame_ + 4 * k); }

void RamLoader::Feed(const uint8_t* data, size_t n, Nanos first, Nanos step) {
  // A long silence inside a frame or payload means the rest is not coming. Without dropping the
  // partial command, the next frame's bytes would be taken as its remainder. Between commands the
  // gap does not matter, since nothing is held.
  if (n != 0 && (state_ == State::kData || frameFill_ != 0) && first - lastByte_ > kStallLimit) {
    const size_t partial = state_ == State::kData ? kFrameBytes + data_.size() : frameFill_;
    io_.Emit({{"stage", "loader"}, {"command", "stalled"}, {"dropped_bytes", partial}}, first);
    if (io_.warn) io_.warn(Format("a command stalled after %zu bytes; dropped", partial));
    state_ = State::kHunt;
    frameFill_ = 0;
    data_.clear();
  }
  if (n != 0) lastByte_ = first + static_cast<Nanos>(n - 1) * step;
  size_t i = 0;
  // Execute can set `silent` in the middle of a buffer; the bytes after that command are then
  // ignored.
  while (i < n && !io_.silent) {
    switch (state_) {
      case State::kHunt:
      case State::kFrame: {
        const uint8_t b = data[i];
        // Resynchronise on the magic: bytes before it are line garbage.
        if (frameFill_ == 0 && b != 0x55) {
          ++skipped_;
        } else if (frameFill_ == 1 && b != 0xAA) {
          // The held byte is given up, but a second 0x55 may itself start a frame and takes its
          // place, so frameFill_ stays 1. 55 55 AA thus skips one byte and still finds the frame,
          // while 55 12 skips two.
          ++skipped_;  // the 0x55 held did not start a frame
          if (b != 0x55) {
            ++skipped_;
            frameFill_ = 0;
          }
        } else {
          frame_[frameFill_++] = b;
          if (frameFill_ == kFrameBytes) {
            frameFill_ = 0;
            FrameComplete(first + static_cast<Nanos>(i) * step);
          }
        }
        ++i;
        break;
      }
      case State::kData: {
        // dataNeed_ is non-zero in this state and data_ is shorter than it, so each pass takes at
        // least one byte. Bytes beyond the payload stay in the buffer and are hunted for the next
        // frame.
        const size_t take = std::min(n - i, dataNeed_ - data_.size());
        data_.insert(data_.end(), data + i, data + i + take);
        i += take;
        if (data_.size() == dataNeed_) {
          state_ = State::kHunt;
          Execute(first + static_cast<Nanos>(i - 1) * step);
        }
        break;
      }
    }
  }
}

void RamLoader::FrameComplete(Nanos at) {
  const uint32_t code = LoadLe16(frame_ + 2);
  data_.clear();
  dataNeed_ = 0;
  // A write announcing no data, or more than kMaxPayload, executes at once with data_ empty. Bytes
  // that follow such a frame are searched for a new magic instead of being collected.
  if ((code == CMD_WRITE_MULTI_PAGE || code == CMD_WRITE_BLOCK_SP) && P(5) != 0 && P(5) <= kMaxPayload) {
    dataNeed_ = P(5);
    data_.reserve(dataNeed_);
    state_ = State::kData;
    return;
  }
  state_ = State::kHunt;
  Execute(at);
}

void RamLoader::Execute(Nanos at) {
  const uint32_t code = LoadLe16(frame_ + 2);
  commandAt_ = at;
  ++io_.loaderCommands;
  // A dropped command is still carried out and logged; only its answer is withheld, in Answer.
  const bool drop = io_.CountAndCheckDrop({false, code});
  nlohmann::json event = {{"stage", "loader"}, {"command", LoaderCommandName(code)}, {"code", code}};
  nlohmann::json params = nlohmann::json::array();
  for (int k = 1; k <= 7; ++k) params.push_back(P(k));
  event["params"] = params;
  if (skipped_ != 0) {
    // Bytes that did not start with the frame magic: a host out of step.
    event["skipped_bytes"] = skipped_;
    if (io_.warn)
      io_.warn(Format("%u bytes without the frame magic skipped before %s", skipped_, LoaderCommandName(code)));
    skipped_ = 0;
  }
  if (KnownCommand(code)) {
    uint32_t named = NamedParameters(code);
    // The serial loader erases one block: its P4 must be zero.
    if (code == CMD_ERASE_BLOCK && flavour_ == LoaderFlavour::kSerial) named &= ~(1u << 4);
    nlohmann::json nonzero = nlohmann::json::array();
    // Checks bytes, not words, and covers the words after P7 too, which no command names. If P6
    // must be zero but holds 0x100, the reported offset is 25, the second byte of the
    // little-endian word at 24.
    for (size_t off = 4; off < kFrameBytes; ++off) {
      const size_t k = off / 4;
      if (k <= 7 && (named & (1u << k)) != 0) continue;
      if (frame_[off] != 0) nonzero.push_back(off);
    }
    event["unnamed_zero"] = nonzero.empty();
    if (!nonzero.empty()) {
      event["nonzero_offsets"] = nonzero;
      if (io_.warn) io_.warn(Format("%s: frame bytes that must be zero are not", LoaderCommandName(code)));
    }
  } else if (io_.warn) {
    io_.warn(Format("unknown command code %u", code));
  }
  if (drop) event["dropped"] = true;

  const NandGeometry& g = flash_.Geometry();
  switch (code) {
    case CMD_SET_BAUD_RATE: {
      const uint32_t baud = P(1);
      event["args"] = {{"baud", baud}};
      if (baud >= 1200 && baud <= 4000000) {
        // The host keeps talking at the old speed until its own switch,
        // 500 ms later; from here on the handset's side runs at the new one.
        io_.line.baud = baud;
        event["result"] = "ok";
      } else {
        event["result"] = "speed not supported";
      }
      Answer(event, {}, at, drop);
      break;
    }
    case CMD_READ_NAND_ID: {
      const ChipId& id = flash_.Id();
      const uint32_t crc = io_.faults.noCrc ? 0xFFFFFFFFu : LoaderCrc(kCrcStart, nullptr, 0);
      Answer(event, ResponseFrame(id[0], id[1], id[2], id[3], crc, kStatusOk), at, drop);
      break;
    }
    case CMD_SET_NAND_PARAM: {
      // The flags are judged against the parameters sent, not against the chip: 1024 blocks with
      // 2048-byte pages need P5 = 0 and P6 = 0, while 4096 blocks with 512-byte pages need 0xFF in
      // both. A mismatch only warns; the answer is the same and the chip keeps its own geometry.
      const bool small = P(3) == 512;
      const bool large = P(1) > (small ? 2048u : 1024u);
      const bool matches = P(1) == g.blockCount && P(2) == g.blockSize && P(3) == g.pageSize && P(4) == g.spareSize;
      const bool flags = P(5) == (small ? 0xFFu : 0u) && P(6) == (large ? 0xFFu : 0u);
      event["args"] = {{"blocks", P(1)},     {"block_size", P(2)}, {"page_size", P(3)},
                       {"spare_size", P(4)}, {"small_page", P(5)}, {"large_array", P(6)}};
      event["matches_chip"] = matches;
      event["flags_consistent"] = flags;
      if (!matches && io_.warn) io_.warn("CMD_SET_NAND_PARAM: parameters differ from the chip's geometry");
      if (!flags && io_.warn) io_.warn("CMD_SET_NAND_PARAM: page-size or array-size flag does not fit the geometry");
      if (flavour_ == LoaderFlavour::kUsb) {
        Answer(event, ResponseFrame(P(1), P(2), P(3), P(4), 0xFFFFFFFFu, kStatusOk), at, drop);
      } else {
        Answer(event, {'O'}, at, drop);
      }
      break;
    }
    case CMD_GET_IBT: {
      event["args"] = {{"blocks", P(1)}};
      event["matches_chip"] = P(1) == g.blockCount;
      const std::array<uint8_t, 2048> ibt = flash_.Ibt();
      // The CRC covers the 2048 table bytes alone, not the frame in front of them. The whole
      // answer is 64 + 2048 = 2112 bytes.
      const uint32_t crc = io_.faults.noCrc ? 0xFFFFFFFFu : LoaderCrc(kCrcStart, ibt.data(), ibt.size());
      std::vector<uint8_t> bytes = ResponseFrame(g.blockCount, 0, 0, 0, crc, kStatusOk);
      bytes.insert(bytes.end(), ibt.begin(), ibt.end());
      Answer(event, std::move(bytes), at, drop);
      break;
    }
    case CMD_WRITE_MULTI_PAGE: DoWriteMultiPage(event, at, drop); break;
    case CMD_WRITE_BLOCK_SP: DoWriteBlockSp(event, at, drop); break;
    case CMD_ERASE_BLOCK: {
      if (flavour_ == LoaderFlavour::kUsb) {
        DoEraseRange(event, at, drop);
        break;
      }
      const uint32_t block = P(1);
      event["args"] = {{"block", block}};
      event["blocks"] = {block};
      const FlashResult r = flash_.EraseBlock(block);
      event["result"] = FlashResultName(r);
      // A failed erase is not acknowledged at all: the host's wait runs out.
      if (r == FlashResult::kOk) {
        // The timing is in microseconds and Nanos counts nanoseconds, hence the factor 1000.
        // Answer books the same delay as flash busy time.
        Answer(event, {'O'}, at + Nanos{flash_.timings.eraseUsPerBlock} * 1000, drop);
      } else {
        Answer(event, {}, at, drop);
      }
      break;
    }
    case CMD_READ_BLOCK: DoReadBlock(event, at, drop); break;
    case CMD_READ_PAGE: DoReadPage(event, at, drop); break;
    case CMD_GET_MANAGER_BLOCK: DoGetManagerBlock(event, at, drop); break;
    case CMD_INIT_SDI:
      if (flavour_ == LoaderFlavour::kUsb) {
        DoInitSdi(event, at, drop);
        break;
      }
      [[fallthrough]];
    default: {
      // CMD_INIT_SDI belongs to the USB loader; the serial one does not know it.
      event["result"] = "unknown command";
      const uint32_t crc = io_.faults.noCrc ? 0xFFFFFFFFu : LoaderCrc(kCrcStart, nullptr, 0);
      Answer(event, ResponseFrame(0, 0, 0, 0, crc, kStatusUnknownCommand), at, drop);
      break;
    }
  }
  // The current command is already counted and answered here, so a value of 3 lets three commands
  // run before the line goes silent. Zero turns the fault off, and the test of `silent` keeps the
  // event from being repeated.
  if (io_.faults.unplugAfter != 0 && io_.loaderCommands >= io_.faults.unplugAfter && !io_.silent) {
    io_.silent = true;
    io_.Emit({{"stage", "loader"}, {"command", "unplugged"}}, at);
  }
}

std::vector<uint8_t> RamLoader::ResponseFrame(uint32_t r1, uint32_t r2, uint32_t r3, uint32_t r4, uint32_t crc,
                                              uint32_t status) const {
  // Bytes 20 to 55 stay zero; the CRC and status words fill the last eight bytes.
  std::vector<uint8_t> f(kFrameBytes, 0);
  f[0] = 0x55;
  f[1] = 0xAA;
  // The answer carries the code it answers where the host does not look.
  f[2] = frame_[2];
  f[3] = frame_[3];
  StoreLe32(&f[4], r1);
  StoreLe32(&f[8], r2);
  StoreLe32(&f[12], r3);
  StoreLe32(&f[16], r4);
  StoreLe32(&f[56], crc);
  StoreLe32(&f[60], status);
  return f;
}

// The CRC word of a read answer, after the options and faults that change it.
uint32_t RamLoader::ReadCrc(uint32_t crc) {
  // Answers are numbered from 1, and corruptReadCrc lists these numbers, so this must be called
  // exactly once per read answer or later faults hit the wrong one.
  const uint32_t n = ++io_.readAnswers;
  if (io_.faults.noCrc) crc = 0xFFFFFFFFu;
  if (io_.faults.corruptNextReadCrc || io_.faults.corruptReadCrc.count(n) != 0) {
    io_.faults.corruptNextReadCrc = false;
    crc ^= 0x5A5A5A5Au;
    // All ones is the value noCrc sends, so a corrupted CRC must not end up there. It would for
    // 0xA5A5A5A5, whose XOR with 0x5A5A5A5A is 0xFFFFFFFF.
    if (crc == 0xFFFFFFFFu) crc = 0x12345678u;
  }
  return crc;
}

void RamLoader::Answer(nlohmann::json& event, std::vector<uint8_t> bytes, Nanos ready, bool drop) {
  nlohmann::json answer;
  if (bytes.empty()) {
    answer["kind"] = "none";
  } else if (bytes.size() == 1) {
    answer["kind"] = bytes[0] == 'O' ? "ack" : "byte";
  } else {
    answer["kind"] = "frame";
    answer["bytes"] = bytes.size();
  }
  event["answer"] = answer;
  // `ready` lies after commandAt_ only when the handler added working time, so immediate answers
  // add nothing. The time counts even if the answer is dropped.
  if (ready > commandAt_) io_.flashBusy += ready - commandAt_;
  io_.Emit(event, ready);
  if (!drop) io_.Send(std::move(bytes), ready);
}

}  // namespace tarnoset::sim
