/*
 * Passes the line's bytes to whichever emulated program is in charge and restarts both on a power
 * cycle. The boot ROM takes input until it reports a jump; from then on the loader gets it. Both
 * programs work on the one shared `io_`, so a power cycle resets that state field by field besides
 * building the two objects anew.
 */
#include "sim/handset.h"

#include <cctype>
#include <cstdlib>

#include "common/format.h"

namespace tarnoset::sim {

std::string Hex32(uint32_t value) { return Format("0x%08X", value); }

bool ParseRequestKind(const std::string& text, RequestKind& kind) {
  if (text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    kind = {true, static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(text[0])))};
    return true;
  }
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    kind = {false, static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10))};
    return true;
  }
  for (uint32_t code = 0; code < 64; ++code) {
    const std::string name = LoaderCommandName(code);
    // Otherwise the text "unknown" would match the first code that has no name.
    if (name == "unknown") continue;
    if (text == name || "CMD_" + text == name) {
      kind = {false, code};
      return true;
    }
  }
  return false;
}

void Handset::Feed(const uint8_t* data, size_t n, Nanos first, Nanos step) {
  if (io_.silent || n == 0) return;
  if (loader_->Running()) {
    loader_->Feed(data, n, first, step);
    return;
  }
  bool jumped = false;
  const size_t used = rom_->Feed(data, n, first, step, &jumped);
  if (!jumped) return;
  // `used` includes the jump byte, so that byte arrived at index used - 1: with first 0, step 10
  // and used 3 the jump is at 20 and the rest starts at 30.
  const Nanos jumpAt = first + static_cast<Nanos>(used - 1) * step;
  loader_->Start(jumpAt);
  // Whatever followed the 'J' reaches a loader that is only starting up.
  if (used < n) loader_->Feed(data + used, n - used, jumpAt + step, step);
}

void Handset::PowerCycle(Nanos at, uint32_t delayMs) {
  io_.line = LineSetting{};
  io_.tx.clear();
  io_.lastReady = 0;
  io_.seen.clear();
  io_.loaderCommands = 0;
  io_.readAnswers = 0;
  io_.silent = false;
  io_.faults.corruptNextReadCrc = false;
  loader_ = std::make_unique<RamLoader>(io_, *flash_);
  rom_ = std::make_unique<BootRom>(io_);
  rom_->PowerOn(at, delayMs);
  io_.Emit({{"stage", "power"}, {"request", "power-cycle"}}, at);
}

}  // namespace tarnoset::sim
