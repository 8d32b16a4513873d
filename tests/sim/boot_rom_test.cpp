/*
 * Drives the simulated boot ROM over its serial line: a test feeds request bytes, moves the clock
 * by hand and takes whatever the handset has sent. The exchange runs from the repeated 0x81
 * announcement through the 'D' handshake to address, load and read-back requests, and ends with
 * the jump that starts the loader. Take empties the output, so each check sees only what came
 * since the previous one. Recorded events show what the answers alone do not, such as skipped
 * bytes.
 */
#include <gtest/gtest.h>

#include "sim/sim_rig.h"

namespace tarnoset::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Requests contain zero bytes, where a string built from a bare pointer would end, so the length
// is given.
std::string Str(const char* s, size_t n) { return std::string(s, n); }

TEST(BootRom, AnnouncesEvery50msUntilADAnswers) {
  SimRig rig;
  rig.PowerOn();
  rig.Feed("D");  // before any announcement: not an answer
  EXPECT_TRUE(rig.Take().empty());
  rig.AdvanceMs(1);
  EXPECT_EQ(rig.Take(), Bytes{0x81});
  rig.AdvanceMs(48);
  EXPECT_TRUE(rig.Take().empty());
  // This is 50 ms after power-on but only 49 ms after the first byte was taken: the period does
  // not restart when someone reads.
  rig.AdvanceMs(1);
  EXPECT_EQ(rig.Take(), Bytes{0x81});
  rig.Feed("xyz");
  EXPECT_TRUE(rig.Take().empty());
  rig.Feed("D");
  EXPECT_EQ(rig.Take(), Bytes{'D'});
  EXPECT_TRUE(rig.handset->RomConnected());
  rig.AdvanceMs(500);
  EXPECT_TRUE(rig.Take().empty()) << "no announcements once connected";
}

TEST(BootRom, AnnouncementNobodyTakesIsNotQueuedAgain) {
  SimRig rig;
  rig.PowerOn();
  // Twenty periods pass, yet a single byte is waiting.
  rig.AdvanceMs(1000);
  EXPECT_EQ(rig.Take(), Bytes{0x81});
}

TEST(BootRom, PowerOnDelayAndNoiseBeforeTheFirstAnnouncement) {
  SimRig rig;
  rig.handset->Faults().noiseBytes = 40;
  rig.PowerOn(300);
  rig.AdvanceMs(299);
  EXPECT_TRUE(rig.Take().empty());
  rig.AdvanceMs(1);
  const Bytes got = rig.Take();
  ASSERT_EQ(got.size(), 41u);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0x81), 1) << "noise never looks like the announcement";
  EXPECT_EQ(got.back(), 0x81);
  rig.AdvanceMs(50);
  EXPECT_EQ(rig.Take(), Bytes{0x81}) << "noise only at power-on";
}

TEST(BootRom, NoEchoFaultLeavesTheRomAnnouncing) {
  SimRig rig;
  rig.handset->Faults().noEcho = true;
  rig.PowerOn();
  rig.AdvanceMs(1);
  rig.Take();
  rig.Feed("D");
  EXPECT_TRUE(rig.Take().empty());
  rig.AdvanceMs(50);
  EXPECT_EQ(rig.Take(), Bytes{0x81});
  EXPECT_FALSE(rig.handset->RomConnected());
}

class ConnectedRom : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.PowerOn();
    rig.AdvanceMs(1);
    rig.Take();
    rig.Feed("D");
    ASSERT_EQ(rig.Take(), Bytes{'D'});
    // Drops the events of the handshake, so tests can count and index from their own first
    // request.
    rig.events.clear();
  }
  SimRig rig;
};

TEST_F(ConnectedRom, AnswersEachRequestWithItsBytes) {
  struct Case {
    std::string request;
    Bytes answer;
  } cases[] = {
      {"T\xFF", {'O'}},
      {"P", {'T', 'N', '1', '0', '0'}},
      {"Q", {'T', 'N', 'S', 'R', 'O', 'M', ' ', '1', '.', '0', '0', 0, 0, 0, 0, 0}},
      {"D" + std::string(20, '\0'), {'O'}},
      {Str("S\x48\x00\x10\xC2", 5), {'O'}},
      {Str("G\x00", 2), {0, 0, 0, 0}},
      {Str("S\x00\x00\x00\xBC", 5), {'O'}},
      {Str("L\x00\x01\x00\x00\x00", 6), {'O'}},
  };
  for (const Case& c : cases) {
    // Whole, then a byte at a time: the ROM does not depend on how the
    // bytes are grouped.
    rig.Feed(c.request);
    EXPECT_EQ(rig.Take(), c.answer) << c.request[0];
    for (char b : c.request) {
      EXPECT_TRUE(rig.Take().empty());
      rig.Feed(std::string(1, b));
    }
    EXPECT_EQ(rig.Take(), c.answer) << c.request[0] << " byte by byte";
  }
  // Eight requests, each sent twice, give sixteen events: case i has events 2i and 2i+1. Event 6
  // is thus the 'D' request and event 12 the second 'S', whose address bytes 00 00 00 BC go low
  // byte first.
  EXPECT_EQ(rig.events.size(), 16u);
  EXPECT_EQ(rig.events[6]["request"], "D");
  EXPECT_EQ(rig.events[6]["all_zero"], true);
  EXPECT_EQ(rig.events[12]["address"], "0xBC000000");
}

TEST_F(ConnectedRom, LoadsAdvanceTheAddressAndGReadsThemBack) {
  Bytes image(12904);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  rig.Feed(Str("S\0\0\0\0", 5));
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  int loads = 0;
  for (size_t off = 0; off < image.size(); off += 256, ++loads) {
    const size_t n = std::min<size_t>(256, image.size() - off);
    // The second byte is the word count minus one: 63 for a full 256 bytes. 12904 bytes make 50
    // full loads and one of 104 bytes, whose count byte is 25.
    Bytes load = {'L', static_cast<uint8_t>(n / 4 - 1)};
    load.insert(load.end(), image.begin() + off, image.begin() + off + n);
    rig.Feed(load);
    ASSERT_EQ(rig.Take(), Bytes{'O'}) << off;
  }
  EXPECT_EQ(loads, 51);
  EXPECT_EQ(rig.handset->Rom().LoadedImage(0), image);
  // Two words from offset 0x3200 (the last load) come back as stored.
  rig.Feed(Str("S\x00\x32\x00\x00G\x01", 7));
  const Bytes got = rig.Take();
  ASSERT_EQ(got.size(), 9u);
  // The first of the nine bytes is the 'O' that answers 'S'; the two words follow it.
  EXPECT_EQ(Bytes(got.begin() + 1, got.end()), Bytes(image.begin() + 0x3200, image.begin() + 0x3208));
}

TEST_F(ConnectedRom, JumpStartsTheLoaderWhichGreetsAt8N1After50ms) {
  // The load moves the address on to 4, so a second 'S' sets it back to 0, where the jump is to
  // start.
  rig.Feed(Str("S\0\0\0\0L\x00\x01\x02\x03\x04S\0\0\0\0", 16));
  EXPECT_EQ(rig.Take(), (Bytes{'O', 'O', 'O'}));
  EXPECT_EQ(rig.handset->Line().bitsPerByte, 11u);
  rig.Feed("J");
  EXPECT_TRUE(rig.Take().empty()) << "'J' has no answer";
  EXPECT_EQ(rig.handset->Line().bitsPerByte, 10u);
  EXPECT_EQ(rig.handset->Line().baud, 115200u);
  EXPECT_EQ(rig.NextReady(), rig.now + 50 * kNanosPerMs);
  rig.AdvanceMs(50);
  EXPECT_EQ(rig.Take(), Bytes{0xBE});
  EXPECT_EQ(rig.events.back()["command"], "start");
  EXPECT_EQ(rig.events[rig.events.size() - 2]["loaded_bytes"], 4);
}

TEST_F(ConnectedRom, JumpWhereNothingWasLoadedHangsTheHandset) {
  // The address is 0x10000000. The single 'O' answers 'S'; after the jump no loader greets and
  // even 'T' stays unanswered.
  rig.Feed(Str("S\0\0\0\x10J", 6));
  rig.AdvanceMs(100);
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  EXPECT_TRUE(rig.handset->Silent());
  rig.Feed("T\xFF");
  EXPECT_TRUE(rig.Take().empty());
}

TEST_F(ConnectedRom, ARequestWhoseBytesStopIsGivenUp) {
  rig.Feed(Str("L\x01\x01\x02", 4));  // eight word bytes were due
  rig.AdvanceMs(1500);
  rig.Feed("T\xFF");
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  // The four bytes are the whole abandoned request: 'L', its count byte and the two data bytes
  // that arrived.
  EXPECT_EQ(rig.events.back()["skipped_bytes"], 4);
}

TEST_F(ConnectedRom, UnknownBytesAreSkippedAndCounted) {
  rig.Feed("zz?T\xFF");
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  EXPECT_EQ(rig.events.back()["skipped_bytes"], 3);
}

TEST_F(ConnectedRom, DroppedAnswerOfTheNthLoad) {
  RequestKind kind;
  ASSERT_TRUE(ParseRequestKind("L", kind));
  rig.handset->Faults().DropAnswer(kind, 2);
  const std::string load = Str("L\x00\x01\x02\x03\x04", 6);
  rig.Feed(load);
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  rig.Feed(load);
  EXPECT_TRUE(rig.Take().empty());
  // The unanswered load is still recorded as an event, and the next one is answered as usual.
  EXPECT_EQ(rig.events.back()["dropped"], true);
  rig.Feed(load);
  EXPECT_EQ(rig.Take(), Bytes{'O'});
}

}  // namespace
}  // namespace tarnoset::sim
