#pragma once
// What the boot ROM and the RAM loader share inside one emulated handset:
// the line they talk on, the bytes waiting to go out, the event sink and
// the faults that a test or an option injects.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnoset::sim {

// Nanoseconds of the emulator's clock (steady; any origin).
using Nanos = int64_t;
inline constexpr Nanos kNanosPerMs = 1000000;
// A request or command whose bytes stop coming for this long is given up,
// so that a host that died halfway does not leave the handset waiting for
// bytes that the next host means as a new command.
inline constexpr Nanos kStallLimit = 1000 * kNanosPerMs;

// The serial line as the handset drives it.
struct LineSetting {
  uint32_t baud = 115200;
  uint32_t bitsPerByte = 11;  // 8E1: start, 8 data, parity, stop
  Nanos ByteNanos() const { return static_cast<Nanos>(uint64_t{bitsPerByte} * 1000000000u / baud); }
};

// Bytes for the host, not to leave before `ready`.
struct TxChunk {
  std::vector<uint8_t> bytes;
  Nanos ready = 0;
};

// A kind of request: a boot ROM letter or a loader command code.
struct RequestKind {
  bool rom = false;
  uint32_t code = 0;  // the letter, or the command code
  auto operator<=>(const RequestKind&) const = default;
};

// Parses "L" (a boot ROM letter), "10" or "CMD_ERASE_BLOCK" / "ERASE_BLOCK".
bool ParseRequestKind(const std::string& text, RequestKind& kind);

// Faults of the line and of the handset's programs (the flash's own faults
// live in NandFlash).
struct HandsetFaults {
  uint32_t noiseBytes = 0;            // sent before the first 0x81
  bool noEcho = false;                // the ROM never echoes the 'D'
  bool noCrc = false;                 // every answer carries 0xFFFFFFFF as its CRC
  uint32_t unplugAfter = 0;           // silent after this many loader commands (0: never)
  std::set<uint32_t> corruptReadCrc;  // read answers (1-based, counted over 11, 13, 20) with a wrong CRC
  bool corruptNextReadCrc = false;    // the next read answer's CRC is wrong
  std::map<RequestKind, std::set<uint32_t>> dropAnswer;  // the Nth request of a kind gets no answer
  int32_t sdiWrongWord = -1;                             // USB: this word (0..11) of the SDI answer is wrong

  void DropAnswer(RequestKind kind, uint32_t nth) { dropAnswer[kind].insert(nth); }
};

using EventSink = std::function<void(const nlohmann::json&)>;

struct HandsetIo {
  LineSetting line;
  std::deque<TxChunk> tx;
  Nanos lastReady = 0;
  EventSink events;
  std::function<void(const std::string&)> warn;  // the emulator's own log (stderr)
  HandsetFaults faults;
  std::map<RequestKind, uint32_t> seen;  // requests so far, by kind
  uint32_t loaderCommands = 0;
  uint32_t readAnswers = 0;
  bool silent = false;  // unplugged, or crashed by a bad jump
  Nanos origin = 0;     // power-on, for the events' time stamps
  Nanos flashBusy = 0;  // the loader's answers held back by the flash's busy times, in all

  // Queues bytes; answers leave in order even when a later one is ready sooner.
  void Send(std::vector<uint8_t> bytes, Nanos ready) {
    if (silent || bytes.empty()) return;
    ready = std::max(ready, lastReady);
    lastReady = ready;
    tx.push_back({std::move(bytes), ready});
  }
  // Counts one request of `kind` and tells whether its answer is to be dropped.
  bool CountAndCheckDrop(RequestKind kind) {
    const uint32_t n = ++seen[kind];
    auto it = faults.dropAnswer.find(kind);
    return it != faults.dropAnswer.end() && it->second.count(n) != 0;
  }
  void Emit(nlohmann::json event, Nanos at) {
    if (!events) return;
    event["t_ms"] = static_cast<double>(at - origin) / kNanosPerMs;
    events(event);
  }
};

std::string Hex32(uint32_t value);

}  // namespace tarnoset::sim
