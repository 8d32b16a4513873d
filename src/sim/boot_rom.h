#pragma once
// The handset's boot ROM on the serial line (8E1, 115200 bits/s): it
// announces itself with 0x81 every 50 ms until a 'D' comes back, echoes it,
// then serves its single-letter requests until 'J' starts what was loaded.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/handset_io.h"

namespace tarnoset::sim {

// Fixed answers of this emulated handset (the real values are the
// maker's; hosts drop them).
inline constexpr uint8_t kProductId[5] = {'T', 'N', '1', '0', '0'};
inline constexpr uint8_t kRomInfo[16] = {'T', 'N', 'S', 'R', 'O', 'M', ' ', '1', '.', '0', '0', 0, 0, 0, 0, 0};
inline constexpr Nanos kAnnouncePeriod = 50 * kNanosPerMs;

// The handset's RAM as the boot ROM fills it: words stored by 'L', read by
// 'G', and the image that 'J' starts.
class RomMemory {
 public:
  void StoreWord(uint32_t address, uint32_t value);
  uint32_t ReadWord(uint32_t address) const;
  // The bytes stored from `address` onwards without a gap.
  std::vector<uint8_t> LoadedImage(uint32_t address) const;
  void Clear() { pages_.clear(); }

 private:
  // 1 KiB pages of words; anything never written reads 0.
  std::unordered_map<uint32_t, std::vector<uint64_t>> pages_;
};

class BootRom {
 public:
  explicit BootRom(HandsetIo& io) : io_(io) {}

  // The handset is switched on at `at`: the first announcement follows
  // after `delayMs`.
  void PowerOn(Nanos at, uint32_t delayMs);

  // Consumes bytes until 'J' is taken. Byte i of `data` finished arriving
  // at first + i x step. Returns how many bytes were used; *jumped tells
  // that the loader takes the rest.
  size_t Feed(const uint8_t* data, size_t n, Nanos first, Nanos step, bool* jumped);

  // Announcement timer.
  Nanos NextTimer() const;
  void Tick(Nanos now);

  bool Connected() const { return state_ == State::kRequests; }
  // The bytes stored from `address` onwards without a gap: what 'J' starts.
  std::vector<uint8_t> LoadedImage(uint32_t address) const { return memory_.LoadedImage(address); }
  uint32_t ReadWord(uint32_t address) const { return memory_.ReadWord(address); }

 private:
  enum class State { kOff, kAnnouncing, kRequests, kJumped };

  void Serve(Nanos at);
  size_t RequestLength() const;

  HandsetIo& io_;
  State state_ = State::kOff;
  Nanos nextAnnounce_ = 0;
  bool announced_ = false;
  uint32_t garbage_ = 0;
  Nanos lastByte_ = 0;
  std::vector<uint8_t> request_;
  uint32_t address_ = 0;
  RomMemory memory_;
};

}  // namespace tarnoset::sim
