// The loader's flash commands: programming, reading and the manager block
// search.

#include <algorithm>

#include "common/little_endian.h"
#include "sim/ram_loader.h"
#include "sim/sim_crc.h"

namespace tarnoset::sim {
namespace {

// The rows a command covers, if they lie on the chip. A page number past
// the block's end goes on into the next block, as a row address does.
bool RowsOnChip(const NandGeometry& g, uint32_t block, uint32_t page, uint32_t count, uint64_t& row) {
  // The product is taken in 64 bits so that a large block number cannot wrap back onto the chip.
  // With 64 pages per block, block 2 and page 70 give row 198, which is page 6 of block 3.
  row = uint64_t{block} * g.PagesPerBlock() + page;
  return count >= 1 && row < g.TotalPages() && count <= g.TotalPages() - row;
}

// Lists the blocks that a run of rows touches. With 64 pages per block, row 62 and count 4 give
// blocks 0 and 1. An empty run returns early because row + count - 1 would wrap at row 0.
nlohmann::json BlocksOf(const NandGeometry& g, uint64_t row, uint32_t count) {
  nlohmann::json blocks = nlohmann::json::array();
  if (count == 0) return blocks;
  for (uint64_t b = row / g.PagesPerBlock(); b <= (row + count - 1) / g.PagesPerBlock(); ++b) blocks.push_back(b);
  return blocks;
}

Nanos Micros(uint64_t us) { return static_cast<Nanos>(us) * 1000; }

}  // namespace

// Each branch only sets status, result and ready time; the one answer at the end serves them all.
// A wrong CRC stops just the serial flavour: over USB the data is programmed all the same, and the
// CRC in the answer shows the difference.
void RamLoader::DoWriteMultiPage(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  const uint32_t block = P(1), page = P(2), count = P(3), unit = P(4), bytes = P(5), expected = P(7);
  event["args"] = {{"block", block}, {"first_page", page}, {"pages", count},
                   {"unit", unit},   {"bytes", bytes},     {"crc", Hex32(expected)}};
  const uint32_t crc = LoaderCrc(kCrcStart, data_.data(), data_.size());
  event["data_bytes"] = data_.size();
  uint64_t row = 0;
  uint32_t status = kStatusOk;
  Nanos ready = at;
  const bool unitOk = unit == g.pageSize || unit == g.RawPageSize();
  // The sizes are compared in 64 bits: 0x200000 pages of 2048 bytes make 2^32, which 32 bits would
  // turn into 0. Once these tests pass, data_ holds exactly count units and row has been filled
  // in.
  if (!unitOk || bytes != uint64_t{count} * unit || data_.size() != bytes || !RowsOnChip(g, block, page, count, row)) {
    status = kStatusBadParameters;
    event["result"] = "bad parameters";
  } else if (flavour_ == LoaderFlavour::kSerial && crc != expected) {
    // Data damaged on the way: nothing is programmed, so that the host's
    // retry finds the pages still erased. The CRC in the answer tells it.
    event["blocks"] = BlocksOf(g, row, count);
    event["result"] = "data CRC differs: not programmed";
  } else {
    event["blocks"] = BlocksOf(g, row, count);
    std::string why;
    const FlashResult r = flash_.ProgramPages(row, count, unit, data_.data(), &why);
    event["result"] = FlashResultName(r);
    if (r != FlashResult::kOk) {
      status = kStatusFlashFailed;
      if (!why.empty() && io_.warn) io_.warn(why);
    }
    ready += Micros(uint64_t{count} * flash_.timings.programUsPerPage);
  }
  event["status"] = status;
  event["crc"] = Hex32(crc);
  std::vector<uint8_t> answer = ResponseFrame(block, page, count, 0, crc, status);
  if (flavour_ == LoaderFlavour::kUsb && status == kStatusOk) {
    // Eight codes per page, over consecutive 256-byte pieces of what the
    // pages now hold, laid out as the data came (a bit that would not
    // program shows in its code). Short of a whole piece, 0xFF fills.
    std::vector<uint8_t> held(size_t{count} * unit);
    for (uint32_t i = 0; i < count; ++i) flash_.ReadPage(row + i, held.data() + size_t{i} * unit, unit);
    // The codes need count * 2048 bytes. Two pages of 512 bytes hold 1024, so 3072 bytes of 0xFF
    // are added; two of 2112 hold 4224, so the 16 codes cover the first 4096 bytes, the ninth
    // starting at byte 2048, still inside the first page.
    held.resize(std::max<size_t>(held.size(), size_t{count} * 8 * 256), 0xFF);
    for (uint32_t k = 0; k < count * 8; ++k) {
      uint8_t code[4];
      StoreLe32(code, NandEcc256(held.data() + size_t{k} * 256));
      answer.insert(answer.end(), code, code + 4);
    }
    event["ecc_codes"] = count * 8;
  }
  Answer(event, std::move(answer), ready, drop);
}

// Returns a 22-bit Hamming code over 256 bytes: bits 0 to 5 are the column parities, bits 6 to 21
// the row parities in pairs. One flipped data bit flips exactly one parity of each pair, which is
// what lets a reader locate it. For zeros with just bit 0 of byte 0 set, c is 0x15, r3 is 0, r2 is
// 0xFF and the result is 0x155555.
uint32_t NandEcc256(const uint8_t* data) {
  // Column parities of one byte: bits 0..5 the six column groups, bit 6 the
  // parity of the whole byte.
  auto columns = [](uint8_t v) {
    auto parity = [v](unsigned mask) { return static_cast<unsigned>(__builtin_popcount(v & mask) & 1); };
    return static_cast<uint8_t>(parity(0x55) | parity(0xAA) << 1 | parity(0x33) << 2 | parity(0xCC) << 3 |
                                parity(0x0F) << 4 | parity(0xF0) << 5 | parity(0xFF) << 6);
  };
  uint8_t c = 0, r2 = 0, r3 = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint8_t t = columns(data[i]);
    c ^= t & 0x3F;
    // A byte with an even number of ones leaves every row parity as it was. An odd one toggles, in
    // r3, the bits set in its index and, in r2, the bits clear in it.
    if (t & 0x40) {
      r3 ^= static_cast<uint8_t>(i);
      r2 ^= static_cast<uint8_t>(~i);
    }
  }
  unsigned l0 = 0, l1 = 0;
  for (int k = 0; k < 4; ++k) {
    // Interleaves the high halves of r3 and r2: bit 7 of r3 lands on bit 7, bit 7 of r2 on bit 6,
    // and so on down. l1 takes the low halves the same way.
    l0 |= ((r3 >> (7 - k)) & 1u) << (7 - 2 * k) | ((r2 >> (7 - k)) & 1u) << (6 - 2 * k);
    l1 |= ((r3 >> (3 - k)) & 1u) << (7 - 2 * k) | ((r2 >> (3 - k)) & 1u) << (6 - 2 * k);
  }
  return uint32_t{l0} << 14 | uint32_t{l1} << 6 | c;
}

// Erases from first up to but not including end. With first 10, end 14, block 11 bad and 13
// failing, the answer carries done 2 and failed 13. Blocks erased before the failure stay erased.
void RamLoader::DoEraseRange(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  const uint32_t first = P(1);
  // An end at or below the first block erases the first block alone.
  const uint32_t end = P(4) > first ? P(4) : first + 1;
  event["args"] = {{"first", first}, {"end", P(4)}};
  // first needs its own test: at 0xFFFFFFFF, first + 1 wraps to 0 and end alone would pass.
  if (first >= g.blockCount || end > g.blockCount) {
    event["result"] = "bad parameters";
    event["status"] = kStatusBadParameters;
    Answer(event, ResponseFrame(first, end, 0, 0, 0xFFFFFFFFu, kStatusBadParameters), at, drop);
    return;
  }
  // Factory bad blocks in the range are left alone; a good block that does
  // not erase ends the command with its number.
  nlohmann::json erased = nlohmann::json::array();
  nlohmann::json skipped = nlohmann::json::array();
  uint32_t status = kStatusOk;
  uint32_t failed = 0;
  uint32_t done = 0;
  for (uint32_t b = first; b < end; ++b) {
    if (flash_.IsBad(b)) {
      skipped.push_back(b);
      continue;
    }
    const FlashResult r = flash_.EraseBlock(b);
    if (r != FlashResult::kOk) {
      status = kStatusFlashFailed;
      failed = b;
      event["failed_block"] = b;
      event["failure"] = FlashResultName(r);
      break;
    }
    erased.push_back(b);
    ++done;
  }
  event["blocks"] = erased;
  if (!skipped.empty()) event["skipped_bad"] = skipped;
  event["result"] = status == kStatusOk ? "ok" : "erase failed";
  event["status"] = status;
  // Without a failure the failed field is 0, which is also a block number, so the status has to
  // tell the two apart. Only blocks that were erased add to the time.
  Answer(event, ResponseFrame(first, end, done, failed, 0xFFFFFFFFu, status),
         at + Micros(uint64_t{done} * flash_.timings.eraseUsPerBlock), drop);
}

void RamLoader::DoInitSdi(nlohmann::json& event, Nanos at, bool drop) {
  const uint32_t base = P(2);
  event["args"] = {{"p1", P(1)}, {"base", Hex32(base)}};
  std::vector<uint8_t> f = ResponseFrame(0, 0, 0, 0, 0, kStatusOk);
  // The twelve words of the SDI test sequence fill offsets 12 to 56.
  for (uint32_t i = 0; i < 12; ++i) {
    // The sum wraps at 32 bits. A base of 0x100 puts 0x103 at offset 24 for i = 3; the last word
    // takes bytes 56 to 59, so the frame must be at least 60 bytes long.
    uint32_t word = base + i;
    if (io_.faults.sdiWrongWord == static_cast<int32_t>(i)) word ^= 0x00010000u;
    StoreLe32(&f[12 + 4 * i], word);
  }
  if (io_.faults.sdiWrongWord >= 0) event["wrong_word"] = io_.faults.sdiWrongWord;
  event["result"] = "ok";
  Answer(event, std::move(f), at, drop);
}

// Works like DoWriteMultiPage with the page fixed at 0, but the CRC is tested in either flavour
// and the answer is a bare 'O' or nothing, so a reason for failure shows in the event, not in the
// answer.
void RamLoader::DoWriteBlockSp(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  const uint32_t block = P(1), units = P(2), unit = P(4), bytes = P(5), expected = P(7);
  event["args"] = {{"block", block}, {"units", units}, {"p3", P(3)},
                   {"unit", unit},   {"bytes", bytes}, {"crc", Hex32(expected)}};
  const uint32_t crc = LoaderCrc(kCrcStart, data_.data(), data_.size());
  event["data_bytes"] = data_.size();
  event["crc"] = Hex32(crc);
  uint64_t row = 0;
  const bool unitOk = unit == g.pageSize || unit == g.RawPageSize();
  if (!unitOk || bytes != uint64_t{units} * unit || data_.size() != bytes || !RowsOnChip(g, block, 0, units, row)) {
    event["result"] = "bad parameters";
    Answer(event, {}, at, drop);
    return;
  }
  event["blocks"] = BlocksOf(g, row, units);
  if (crc != expected) {
    event["result"] = "data CRC differs: not programmed";
    Answer(event, {}, at, drop);
    return;
  }
  std::string why;
  const FlashResult r = flash_.ProgramPages(row, units, unit, data_.data(), &why);
  event["result"] = FlashResultName(r);
  if (!why.empty() && io_.warn) io_.warn(why);
  // Only a block that took the data is acknowledged.
  if (r == FlashResult::kOk) {
    Answer(event, {'O'}, at + Micros(uint64_t{units} * flash_.timings.programUsPerPage), drop);
  } else {
    Answer(event, {}, at, drop);
  }
}

void RamLoader::DoReadBlock(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  const uint32_t block = P(1), pages = P(2), unit = P(3);
  event["args"] = {{"block", block}, {"pages", pages}, {"unit", unit}};
  uint64_t row = 0;
  const bool unitOk = unit == g.pageSize || unit == g.RawPageSize();
  if (!unitOk || !RowsOnChip(g, block, 0, pages, row) || uint64_t{pages} * unit > 4 * kMaxPayload) {
    event["result"] = "bad parameters";
    event["status"] = kStatusBadParameters;
    Answer(event, ResponseFrame(block, pages, 0, 0, 0xFFFFFFFFu, kStatusBadParameters), at, drop);
    return;
  }
  event["blocks"] = BlocksOf(g, row, pages);
  const size_t dataBytes = size_t{pages} * unit;
  std::vector<uint8_t> bytes(dataBytes + kFrameBytes);
  for (uint32_t i = 0; i < pages; ++i) flash_.ReadPage(row + i, bytes.data() + size_t{i} * unit, unit);
  const uint32_t crc = ReadCrc(LoaderCrc(kCrcStart, bytes.data(), dataBytes));
  const std::vector<uint8_t> frame = ResponseFrame(block, pages, unit, 0, crc, kStatusOk);
  // The answer is the data first and the frame after it, the reverse of DoReadPage. ResponseFrame
  // must return no more than kFrameBytes, the room left for it. The CRC covers the data alone.
  std::copy(frame.begin(), frame.end(), bytes.begin() + static_cast<ptrdiff_t>(dataBytes));
  event["result"] = "ok";
  event["status"] = kStatusOk;
  event["crc"] = Hex32(crc);
  Answer(event, std::move(bytes), at + Micros(uint64_t{pages} * flash_.timings.readUsPerPage), drop);
}

void RamLoader::DoReadPage(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  const uint32_t block = P(1), page = P(2), count = P(3);
  event["args"] = {{"block", block}, {"page", page}, {"bytes", count}};
  uint64_t row = 0;
  // A count of 0 passes and yields a frame with no data behind it.
  if (count > g.RawPageSize() || !RowsOnChip(g, block, page, 1, row)) {
    event["result"] = "bad parameters";
    event["status"] = kStatusBadParameters;
    Answer(event, ResponseFrame(block, page, count, 0, 0xFFFFFFFFu, kStatusBadParameters), at, drop);
    return;
  }
  event["blocks"] = BlocksOf(g, row, 1);
  std::vector<uint8_t> data(count);
  flash_.ReadPage(row, data.data(), count);
  const uint32_t crc = ReadCrc(LoaderCrc(kCrcStart, data.data(), data.size()));
  std::vector<uint8_t> bytes = ResponseFrame(block, page, count, 0, crc, kStatusOk);
  bytes.insert(bytes.end(), data.begin(), data.end());
  event["result"] = "ok";
  event["status"] = kStatusOk;
  event["crc"] = Hex32(crc);
  Answer(event, std::move(bytes), at + Micros(flash_.timings.readUsPerPage), drop);
}

void RamLoader::DoGetManagerBlock(nlohmann::json& event, Nanos at, bool drop) {
  const NandGeometry& g = flash_.Geometry();
  // high is cut to the chip's block count. With low at or above high the loop does not run and the
  // search finds nothing.
  const uint32_t low = P(1), high = std::min(P(2), g.blockCount);
  event["args"] = {{"reservoir_start", low}, {"blocks", P(2)}};
  std::vector<uint8_t> record(kManagerBlockBytes);
  uint64_t pagesRead = 0;
  int64_t found = -1;
  // The copy nearest the top of the flash is the first one written.
  if (g.blockSize >= kManagerBlockBytes) {
    // b is signed and 64 bits wide so that it can step to -1 and end the loop when low is 0.
    for (int64_t b = int64_t{high} - 1; b >= int64_t{low} && found < 0; --b) {
      const uint32_t block = static_cast<uint32_t>(b);
      if (!flash_.Image().BlockHoldsData(block)) continue;
      const uint64_t row = uint64_t{block} * g.PagesPerBlock();
      size_t filled = 0;
      // Gathers the record from the start of the block; one of 5000 bytes in 2048-byte pages would
      // come as 2048, 2048 and 904. The blockSize test above keeps r from running on into the next
      // block.
      for (uint64_t r = row; filled < kManagerBlockBytes; ++r, ++pagesRead) {
        std::vector<uint8_t> page(g.pageSize);
        flash_.ReadPage(r, page.data(), page.size());
        const size_t take = std::min<size_t>(page.size(), kManagerBlockBytes - filled);
        std::copy(page.begin(), page.begin() + static_cast<ptrdiff_t>(take),
                  record.begin() + static_cast<ptrdiff_t>(filled));
        filled += take;
        if (filled >= 4 && LoadLe32(record.data()) != kManagerBlockMagic) break;
      }
      // The magic must stand at both ends, or the search goes on downwards. The first word is
      // tested again because the loop can break with filled already at full size when one page
      // holds the whole record.
      if (filled == kManagerBlockBytes && LoadLe32(record.data()) == kManagerBlockMagic &&
          LoadLe32(record.data() + kManagerBlockBytes - 4) == kManagerBlockMagic) {
        found = block;
      }
    }
  }
  const Nanos ready = at + Micros(pagesRead * flash_.timings.readUsPerPage);
  if (found < 0) {
    event["result"] = "no manager block";
    event["status"] = kStatusNoManagerBlock;
    Answer(event, ResponseFrame(0, 0, 0, 0, 0xFFFFFFFFu, kStatusNoManagerBlock), ready, drop);
    return;
  }
  event["blocks"] = {found};
  const uint32_t crc = ReadCrc(LoaderCrc(kCrcStart, record.data(), record.size()));
  std::vector<uint8_t> bytes = ResponseFrame(static_cast<uint32_t>(found), 0, 0, 0, crc, kStatusOk);
  bytes.insert(bytes.end(), record.begin(), record.end());
  event["result"] = "ok";
  event["status"] = kStatusOk;
  event["crc"] = Hex32(crc);
  Answer(event, std::move(bytes), ready, drop);
}

}  // namespace tarnoset::sim
