/*
 * Emulates the boot ROM as a state machine driven from outside: Tick sends the announcements, Feed
 * takes the host's bytes one at a time. Feed collects a request until RequestLength is satisfied,
 * then Serve carries it out, logs an event and answers. Requests share one address, which 'S' sets
 * and both 'G' and 'L' move forward, so 'J' needs a fresh 'S' after loading. RomMemory remembers
 * which words were stored, and that decides where the started image ends.
 */
#include "sim/boot_rom.h"

#include "common/format.h"
#include "common/little_endian.h"
#include "sim/sim_crc.h"

namespace tarnoset::sim {
namespace {

constexpr uint32_t kWordsPerPage = 256;
// Memory pages hold 64-bit cells: the word, and above it a mark that it was
// stored, so that the image 'J' starts ends at the first word never loaded.
constexpr uint64_t kStored = uint64_t{1} << 32;

// Both bit patterns stay below 256 through the cast; a computed 0x81 is swapped for 0x7E so that
// the host cannot take noise for an announcement.
uint8_t NoiseByte(uint32_t i) {
  // Power-on garbage: anything but the announcement itself.
  const uint8_t b = static_cast<uint8_t>((i * 0x9Du + 0x3Bu) ^ (i >> 3));
  return b == 0x81 ? 0x7E : b;
}

}  // namespace

// Clearing announced_ makes the noise precede the first 0x81 again and keeps an early 'D' from
// connecting.
void BootRom::PowerOn(Nanos at, uint32_t delayMs) {
  io_.origin = at;
  state_ = State::kAnnouncing;
  announced_ = false;
  nextAnnounce_ = at + Nanos{delayMs} * kNanosPerMs;
}

Nanos BootRom::NextTimer() const { return state_ == State::kAnnouncing && !io_.silent ? nextAnnounce_ : INT64_MAX; }

// A late call announces once, stamped with the time it was due, then skips the missed periods: due
// at 100 ms and called at 230 ms, the next one is due at 250 ms.
void BootRom::Tick(Nanos now) {
  if (state_ != State::kAnnouncing || now < nextAnnounce_) return;
  // An announcement nobody took is not repeated into a full line: while a
  // byte still waits to go out, the ROM only keeps its rhythm.
  if (io_.tx.empty()) {
    std::vector<uint8_t> bytes;
    if (!announced_) {
      for (uint32_t i = 0; i < io_.faults.noiseBytes; ++i) bytes.push_back(NoiseByte(i));
    }
    bytes.push_back(0x81);
    io_.Send(std::move(bytes), nextAnnounce_);
    announced_ = true;
  }
  while (nextAnnounce_ <= now) nextAnnounce_ += kAnnouncePeriod;
}

// Needs at least one byte in request_. 0 means an unknown letter.
size_t BootRom::RequestLength() const {
  switch (request_[0]) {
    case 'T': return 2;
    case 'P':
    case 'Q':
    case 'J': return 1;
    case 'D': return 21;
    case 'S': return 5;
    case 'G': return 2;
    // Until the count byte is there, 2 asks for it. The count is stored less one: 0 makes 6 bytes
    // in all, 255 makes 1026.
    case 'L': return request_.size() < 2 ? 2 : 2 + 4 * (size_t{request_[1]} + 1);
    default: return 0;
  }
}

size_t BootRom::Feed(const uint8_t* data, size_t n, Nanos first, Nanos step, bool* jumped) {
  *jumped = false;
  // A pause beyond kStallLimit between two calls abandons a half-received request; otherwise its
  // missing bytes would be taken from the next one.
  if (n != 0 && !request_.empty() && first - lastByte_ > kStallLimit) {
    garbage_ += static_cast<uint32_t>(request_.size());
    request_.clear();
  }
  if (n != 0) lastByte_ = first + static_cast<Nanos>(n - 1) * step;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    const Nanos at = first + static_cast<Nanos>(i) * step;
    if (io_.silent) return n;
    switch (state_) {
      case State::kOff:
      case State::kJumped: break;
      case State::kAnnouncing:
        // Only a 'D' that answers an announcement counts.
        if (b == 'D' && announced_) {
          // Without the echo the state stays kAnnouncing, so announcements go on and the host can
          // try again.
          const bool drop = io_.faults.noEcho;
          if (!drop) {
            io_.Send({'D'}, at);
            state_ = State::kRequests;
          }
          io_.Emit({{"stage", "rom"}, {"request", "connect"}, {"answer", drop ? "none" : "D"}}, at);
        }
        break;
      case State::kRequests: {
        request_.push_back(b);
        const size_t need = RequestLength();
        if (need == 0) {
          ++garbage_;
          request_.clear();
          break;
        }
        if (request_.size() < need) break;
        Serve(at);
        request_.clear();
        // Stop right behind the 'J': the bytes after it belong to the started code, not to the
        // ROM.
        if (state_ == State::kJumped) {
          *jumped = !io_.silent;
          return i + 1;
        }
        break;
      }
    }
  }
  return n;
}

void BootRom::Serve(Nanos at) {
  const uint8_t letter = request_[0];
  // A dropped request still takes full effect on address, memory and state; only its answer is
  // withheld.
  const bool drop = io_.CountAndCheckDrop({true, letter});
  nlohmann::json event = {{"stage", "rom"}, {"request", std::string(1, static_cast<char>(letter))}};
  if (garbage_ != 0) {
    event["skipped_bytes"] = garbage_;
    garbage_ = 0;
  }
  std::vector<uint8_t> answer;
  switch (letter) {
    case 'T':
      event["timeout"] = request_[1];
      answer = {'O'};
      break;
    case 'P': answer.assign(std::begin(kProductId), std::end(kProductId)); break;
    case 'Q': answer.assign(std::begin(kRomInfo), std::end(kRomInfo)); break;
    case 'D': {
      bool zero = true;
      for (size_t k = 1; k < request_.size(); ++k) zero = zero && request_[k] == 0;
      event["all_zero"] = zero;
      answer = {'O'};
      break;
    }
    case 'S':
      address_ = LoadLe32(&request_[1]);
      event["address"] = Hex32(address_);
      answer = {'O'};
      break;
    case 'G': {
      const uint32_t words = uint32_t{request_[1]} + 1;
      event["address"] = Hex32(address_);
      event["words"] = words;
      for (uint32_t k = 0; k < words; ++k) {
        const uint32_t v = ReadWord(address_);
        for (int s = 0; s < 32; s += 8) answer.push_back(static_cast<uint8_t>(v >> s));
        address_ += 4;
      }
      break;
    }
    case 'L': {
      const uint32_t words = uint32_t{request_[1]} + 1;
      event["address"] = Hex32(address_);
      event["words"] = words;
      for (uint32_t k = 0; k < words; ++k) {
        // Data starts behind letter and count, so word 1 is read from offset 6.
        memory_.StoreWord(address_, LoadLe32(&request_[2 + 4 * k]));
        address_ += 4;
      }
      answer = {'O'};
      break;
    }
    case 'J': {
      event["address"] = Hex32(address_);
      const std::vector<uint8_t> image = LoadedImage(address_);
      event["loaded_bytes"] = image.size();
      event["loaded_crc"] = Hex32(LoaderCrc(kCrcStart, image.data(), image.size()));
      state_ = State::kJumped;
      if (image.empty()) {
        // Nothing was loaded where the ROM jumps: the handset hangs.
        event["result"] = "no code at the jump address";
        io_.silent = true;
      }
      break;
    }
  }
  if (answer.size() > 1) {
    std::string hex;
    for (uint8_t a : answer) hex += Format("%02X", a);
    event["answer_hex"] = hex;
  }
  event["answer"] = drop || answer.empty() ? "none" : std::string(answer.size() == 1 ? "O" : "bytes");
  if (drop) event["dropped"] = true;
  io_.Emit(event, at);
  if (!drop) io_.Send(std::move(answer), at);
}

// The low two address bits are ignored. 0x1404 lies in page 5, word 1. The mask takes off the
// stored mark.
uint32_t RomMemory::ReadWord(uint32_t address) const {
  auto it = pages_.find(address / (4 * kWordsPerPage));
  if (it == pages_.end()) return 0;
  return it->second[(address / 4) % kWordsPerPage] & 0xFFFFFFFFu;
}

// The mark is set for a value of 0 as well, so loaded zeros do not end the image.
void RomMemory::StoreWord(uint32_t address, uint32_t value) {
  std::vector<uint64_t>& page = pages_[address / (4 * kWordsPerPage)];
  if (page.empty()) page.assign(kWordsPerPage, 0);
  page[(address / 4) % kWordsPerPage] = kStored | value;
}

std::vector<uint8_t> RomMemory::LoadedImage(uint32_t from) const {
  std::vector<uint8_t> image;
  for (uint32_t address = from & ~3u;; address += 4) {
    auto it = pages_.find(address / (4 * kWordsPerPage));
    if (it == pages_.end()) break;
    const uint64_t w = it->second[(address / 4) % kWordsPerPage];
    if ((w & kStored) == 0) break;
    for (int s = 0; s < 32; s += 8) image.push_back(static_cast<uint8_t>(w >> s));
    // The last word of the address space: one more step would wrap to address 0.
    if (address == 0xFFFFFFFCu) break;
  }
  return image;
}

}  // namespace tarnoset::sim
