/*
 * Wires a handset over in-memory flash to recording sinks and drives it from a clock that moves
 * only when a test says so. Fed bytes are stamped with the current time, Advance runs the timers
 * that fall due, and Take collects output whose ready time has come. The sinks capture the rig's
 * address, so it must stay where it was built.
 */
#pragma once
// An in-process handset on a simulated clock: feed bytes, move time on,
// take what the handset sent.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/handset.h"

namespace tarnoset::sim {

class SimRig {
 public:
  explicit SimRig(ChipModel chip = *FindBuiltInChip(0xEC, 0xA1), std::vector<uint32_t> bad = {}) {
    std::string error;
    auto image = FlashImage::CreateInMemory(chip, bad, error);
    EXPECT_TRUE(image) << error;
    handset = std::make_unique<Handset>(std::make_unique<NandFlash>(std::move(image)));
    handset->SetEventSink([this](const nlohmann::json& e) { events.push_back(e); });
    handset->SetWarningSink([this](const std::string& w) { warnings.push_back(w); });
  }

  void PowerOn(uint32_t delayMs = 0) { handset->PowerOn(now, delayMs); }
  void Advance(Nanos ns) {
    const Nanos end = now + ns;
    while (handset->NextTimer() <= end) {
      // The clock stops at each due timer in turn; max keeps an overdue one from turning time
      // back. The loop ends only because Tick moves NextTimer past `end`.
      now = std::max(now, handset->NextTimer());
      handset->Tick(now);
    }
    now = end;
  }
  void AdvanceMs(int ms) { Advance(Nanos{ms} * kNanosPerMs); }
  void Feed(const std::vector<uint8_t>& bytes) { handset->Feed(bytes.data(), bytes.size(), now, 0); }
  void Feed(const std::string& bytes) { Feed(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

  // Everything ready by now.
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> out;
    auto& q = handset->Output();
    // Stops at the first entry that is not ready, so bytes never overtake earlier ones.
    while (!q.empty() && q.front().ready <= now) {
      out.insert(out.end(), q.front().bytes.begin(), q.front().bytes.end());
      q.pop_front();
    }
    return out;
  }
  Nanos NextReady() const { return handset->Output().empty() ? INT64_MAX : handset->Output().front().ready; }

  // Switch on, connect, load a small image and jump: the loader runs and
  // its 0xBE has been taken.
  void BootLoader() {
    PowerOn();
    AdvanceMs(1);
    Take();
    Feed("D");
    EXPECT_EQ(Take(), std::vector<uint8_t>{'D'});
    // The explicit length keeps the zero bytes, which would otherwise end the string at "S".
    Feed(std::string("S\0\0\0\0", 5));
    Feed(std::string("L\x01", 2) + std::string(8, '\x11'));
    Feed(std::string("S\0\0\0\0J", 6));
    AdvanceMs(60);
    std::vector<uint8_t> got = Take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0xBE);
    ASSERT_TRUE(handset->LoaderRunning());
    events.clear();
  }

  Nanos now = 1000 * kNanosPerMs;
  std::unique_ptr<Handset> handset;
  std::vector<nlohmann::json> events;
  std::vector<std::string> warnings;
};

}  // namespace tarnoset::sim
