// The command protocol: CRC, ECC, frame layout, and every exchange on both
// links with its failure points.

#include "link/target_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "link/fake_link.h"

namespace tarnoset::test {
namespace {

using ::testing::ElementsAre;

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Test data in which a shifted or swapped piece shows. Since 7 * 256 is a multiple of 256, the i *
// 7 term alone would repeat every 256 bytes; adding i >> 8 moves each run on by one, so with seed
// 1 v[0] is 1 and v[256] is 2.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Builds the wire bytes by hand instead of through CommandFrame::Pack, so a mistake in Pack cannot
// hide in the expectation. The code sits at bytes 2 and 3, and parameter i at 4 + 4 * i, low byte
// first: 921600 (0x000E1000) as the first parameter gives 00 10 0E 00 at bytes 4 to 7. Bytes no
// parameter reaches stay zero.
FrameBytes ExpectedFrame(uint16_t code, std::vector<uint32_t> params) {
  FrameBytes b{};
  b[0] = 0x55;
  b[1] = 0xAA;
  b[2] = static_cast<uint8_t>(code);
  b[3] = static_cast<uint8_t>(code >> 8);
  for (size_t i = 0; i < params.size(); ++i) {
    for (int k = 0; k < 4; ++k) b[4 + 4 * i + static_cast<size_t>(k)] = static_cast<uint8_t>(params[i] >> (8 * k));
  }
  return b;
}

// The block size is given in KB and stored in bytes, so 128 becomes the 131072 expected in the
// frames below.
FlashChipInfo Chip(int32_t blocks, int32_t blockKb, int32_t page, int32_t spare) {
  return FlashChipInfo{blocks, blockKb * 1024, page, spare, 0, 0};
}

TEST(Crc32Test, KnownValuesAndContinuation) {
  struct Case {
    const char* text;
    uint32_t crc;
  };
  // These are the usual CRC-32 values without the final inversion, which is why empty input gives
  // the starting value 0xFFFFFFFF.
  for (const Case& c : {Case{"123456789", 0x340BC6D9u}, Case{"abc", 0xCADBBE3Du}, Case{"", 0xFFFFFFFFu}}) {
    EXPECT_EQ(Crc32(Bytes(c.text), std::strlen(c.text)), c.crc) << c.text;
  }
  // With no final inversion, the result for the first part is also the running state, so it can be
  // handed in to go on with the rest. A split at any point must give the same value as one pass.
  const uint32_t head = Crc32(Bytes("12345"), 5);
  EXPECT_EQ(Crc32(head, Bytes("6789"), 4), 0x340BC6D9u);
}

TEST(NandEccTest, HammingCodeOfKnownPieces) {
  std::vector<uint8_t> piece(256, 0);
  EXPECT_EQ(NandEcc(piece.data()), 0u);
  piece[0] = 0x01;
  // A single set bit at position 0 of the 2048 sets one parity bit in each of the 11 pairs, always
  // the one for a zero address bit. That is every other bit from 0 to 20, or 0x155555.
  EXPECT_EQ(NandEcc(piece.data()), 0x155555u);
  piece[0] = 'a';
  piece[1] = 'b';
  piece[2] = 'c';
  // The three letters have 3 + 3 + 4 = 10 bits set. With an even count the two halves of each
  // parity pair are equal, so 0xCF reads as the pairs 11 00 11 11.
  EXPECT_EQ(NandEcc(piece.data()), 0xCFu);
}

// Bytes in every position of the page (the code is taken word by word: each
// index bit of the row code from another part of the page).
TEST(NandEccTest, CodesOfBytesAcrossThePage) {
  struct Case {
    unsigned index;
    uint8_t value;
    uint32_t code;
  };
  for (const Case& c :
       {Case{1, 0x01, 0x155595u}, Case{2, 0x01, 0x155655u}, Case{4, 0x01, 0x155955u}, Case{8, 0x01, 0x156555u},
        Case{16, 0x01, 0x159555u}, Case{32, 0x01, 0x165555u}, Case{64, 0x01, 0x195555u}, Case{128, 0x01, 0x255555u},
        Case{255, 0x80, 0x2AAAAAu}, Case{100, 0x24, 0x3Fu}}) {
    std::vector<uint8_t> piece(256, 0);
    piece[c.index] = c.value;
    EXPECT_EQ(NandEcc(piece.data()), c.code) << c.index;
  }
  std::vector<uint8_t> noise(256);
  uint32_t x = 1;
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  EXPECT_EQ(NandEcc(noise.data()), 0xF003Fu);
  // A flipped bit changes the code by that bit's own code, whatever the rest
  // holds, and no two bits share one: the loader's check finds every flip.
  const uint32_t base = NandEcc(noise.data());
  std::set<uint32_t> seen;
  for (unsigned bit = 0; bit < 256 * 8; ++bit) {
    std::vector<uint8_t> one(256, 0);
    one[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
    const uint32_t own = NandEcc(one.data());
    noise[bit / 8] ^= one[bit / 8];
    EXPECT_EQ(NandEcc(noise.data()) ^ base, own) << bit;
    noise[bit / 8] ^= one[bit / 8];
    EXPECT_TRUE(seen.insert(own).second) << bit;
  }
}

TEST(FrameTest, PackAndUnpackAreLittleEndian) {
  CommandFrame frame;
  frame.code = CMD_READ_BLOCK;
  frame.params = {0x04030201, 2, 3, 4, 5, 6, 0xA1B2C3D4};
  const FrameBytes b = frame.Pack();
  EXPECT_EQ(b, ExpectedFrame(CMD_READ_BLOCK, {0x04030201, 2, 3, 4, 5, 6, 0xA1B2C3D4}));
  EXPECT_EQ(CommandFrame::Unpack(b).params, frame.params);

  // A response laid out by hand: the magic in bytes 0 and 1, the first word at 4, the CRC at 56
  // and the status at 60.
  FrameBytes raw{};
  raw[0] = 0x55;
  raw[1] = 0xAA;
  raw[4] = 0xEC;
  raw[56] = 0x78;
  raw[57] = 0x56;
  raw[58] = 0x34;
  raw[59] = 0x12;
  raw[60] = 0x15;
  const ResponseFrame r = ResponseFrame::Unpack(raw);
  EXPECT_EQ(r.magic, FrameMagic);
  EXPECT_EQ(r.words[0], 0xECu);
  EXPECT_EQ(r.crc, 0x12345678u);
  EXPECT_EQ(r.status, 0x15u);
  // WordAt takes a byte offset into the frame, not a word index, so 56 gives the CRC.
  EXPECT_EQ(r.WordAt(56), 0x12345678u);
  // Packing must put every field back where it was read from, with no stray byte in the gaps.
  EXPECT_EQ(ResponseFrame::Unpack(r.Pack()).Pack(), raw);
}

// Every command on the wire: its parameters, and zero in every other byte.
TEST(ExchangeFrameTest, FramesCarryOnlyTheirParameters) {
  struct Case {
    std::string name;
    LinkKind kind;
    std::function<void(TargetLink&)> exchange;
    FrameBytes expected;
  };
  // Large enough for the biggest case, a block of 64 pages of 2112 bytes.
  std::vector<uint8_t> buffer(64 * 2112, 0);
  const ExchangeContext none;
  // In the parameter cases the fifth word is 0xFF for 512-byte pages and the sixth is 0xFF for
  // 4096 blocks; otherwise they are 0. The second erase argument, 9, travels only over USB. The
  // multi-page frame carries 2 * 2048 = 4096 as its byte count, and over USB its last word, the
  // data CRC on serial, stays zero.
  const std::vector<Case> cases = {
      {"baud", LinkKind::kSerial,
       [&](TargetLink& l) {
         ExchangeContext quick;
         // Returns at once, so a pause asked for through this hook costs the test no time.
         quick.pumpAndSleep = [](uint32_t) {};
         ExchangeSetBaudRate(l, quick, 921600);
       },
       ExpectedFrame(CMD_SET_BAUD_RATE, {921600})},
      {"nand id", LinkKind::kSerial, [&](TargetLink& l) { ExchangeReadNandId(l, none); },
       ExpectedFrame(CMD_READ_NAND_ID, {})},
      {"params 4096 x 2048", LinkKind::kSerial,
       [&](TargetLink& l) { ExchangeSetNandParam(l, none, Chip(4096, 128, 2048, 64)); },
       ExpectedFrame(CMD_SET_NAND_PARAM, {4096, 131072, 2048, 64, 0, 0xFF})},
      {"params 1024 x 2048", LinkKind::kUsb,
       [&](TargetLink& l) { ExchangeSetNandParam(l, none, Chip(1024, 128, 2048, 64)); },
       ExpectedFrame(CMD_SET_NAND_PARAM, {1024, 131072, 2048, 64, 0, 0})},
      {"params 2048 x 512", LinkKind::kSerial,
       [&](TargetLink& l) { ExchangeSetNandParam(l, none, Chip(2048, 16, 512, 16)); },
       ExpectedFrame(CMD_SET_NAND_PARAM, {2048, 16384, 512, 16, 0xFF, 0})},
      {"params 4096 x 512", LinkKind::kSerial,
       [&](TargetLink& l) { ExchangeSetNandParam(l, none, Chip(4096, 16, 512, 16)); },
       ExpectedFrame(CMD_SET_NAND_PARAM, {4096, 16384, 512, 16, 0xFF, 0xFF})},
      {"ibt", LinkKind::kSerial,
       [&](TargetLink& l) {
         Ibt ibt;
         ExchangeGetIbt(l, none, 2048, ibt);
       },
       ExpectedFrame(CMD_GET_IBT, {2048})},
      {"erase serial", LinkKind::kSerial, [&](TargetLink& l) { ExchangeEraseBlock(l, none, 7, 9); },
       ExpectedFrame(CMD_ERASE_BLOCK, {7, 0, 0, 0})},
      {"erase usb", LinkKind::kUsb, [&](TargetLink& l) { ExchangeEraseBlock(l, none, 7, 9); },
       ExpectedFrame(CMD_ERASE_BLOCK, {7, 0, 0, 9})},
      {"read block", LinkKind::kSerial, [&](TargetLink& l) { ExchangeReadBlock(l, none, 3, 64, 2112, buffer); },
       ExpectedFrame(CMD_READ_BLOCK, {3, 64, 2112})},
      {"read page cut", LinkKind::kSerial,
       [&](TargetLink& l) {
         // More than one 2112-byte page holds: the frame must ask for 2112, not 5000.
         int32_t count = 5000;
         ExchangeReadPage(l, none, 3, 5, count, 2112, buffer);
       },
       ExpectedFrame(CMD_READ_PAGE, {3, 5, 2112})},
      {"sdi", LinkKind::kUsb, [&](TargetLink& l) { ExchangeInitSdi(l, none, 0x20F00000); },
       ExpectedFrame(CMD_INIT_SDI, {0, 0x20F00000})},
      {"manager block", LinkKind::kSerial, [&](TargetLink& l) { ExchangeGetManagerBlock(l, none, 2048, buffer); },
       ExpectedFrame(CMD_GET_MANAGER_BLOCK, {2006, 2048})},
      {"multi page usb", LinkKind::kUsb,
       [&](TargetLink& l) { ExchangeWriteMultiPage(l, none, 9, 32, 2, 2048, buffer); },
       ExpectedFrame(CMD_WRITE_MULTI_PAGE, {9, 32, 2, 2048, 4096, 0, 0})},
  };
  for (const Case& c : cases) {
    // No answer is queued, so an exchange that waits for one fails. The frame has been recorded by
    // then, which is why the results are ignored and only what was sent is checked.
    FakeLink link(c.kind);
    c.exchange(link);
    ASSERT_EQ(link.frames.size(), 1u) << c.name;
    EXPECT_EQ(link.frames[0], c.expected) << c.name;
    // Only the answers of block reads and multi-page writes are fixed in
    // advance; every other command is sent expecting nothing.
    const bool fixed = c.name == "read block" || c.name == "multi page usb";
    // The fake files the announced shape with the next command and then clears it, so an empty
    // entry means the exchange announced nothing before sending.
    EXPECT_EQ(link.answers.at(0).empty(), !fixed) << c.name;
  }
}

// The reads a link may post or wait for ahead: the pages of a block and
// then its frame; after a multi-page write its frame, then (USB) the ECC
// codes, 32 bytes a page.
TEST(ExchangeFrameTest, BlockReadsAndMultiPageWritesSayHowTheirAnswerComes) {
  using Shape = std::vector<AnswerStep>;
  std::vector<uint8_t> buffer(64 * 2112, 0);
  struct Case {
    const char* name;
    LinkKind kind;
    std::function<void(TargetLink&)> exchange;
    Shape expected;
  };
  // Each step is a repeat count and a size in bytes: {64, 2112} is 64 reads of 2112, and {1, 64}
  // is one response frame. For 64 pages the USB codes take 64 * 32 = 2048 bytes in one read.
  // Serial keeps the second step but with a count of 0, so no codes are expected there.
  const Case cases[] = {
      {"read block", LinkKind::kSerial, [&](TargetLink& l) { ExchangeReadBlock(l, {}, 3, 64, 2112, buffer); },
       Shape{{64, 2112}, {1, 64}}},
      {"read block usb", LinkKind::kUsb, [&](TargetLink& l) { ExchangeReadBlock(l, {}, 3, 32, 512, buffer); },
       Shape{{32, 512}, {1, 64}}},
      {"multi page usb", LinkKind::kUsb, [&](TargetLink& l) { ExchangeWriteMultiPage(l, {}, 9, 0, 64, 2048, buffer); },
       Shape{{1, 64}, {1, 2048}}},
      {"multi page serial", LinkKind::kSerial,
       [&](TargetLink& l) { ExchangeWriteMultiPage(l, {}, 9, 0, 2, 2048, buffer); }, Shape{{1, 64}, {0, 64}}},
  };
  for (const Case& c : cases) {
    FakeLink link(c.kind);
    c.exchange(link);
    ASSERT_EQ(link.answers.size(), 1u) << c.name;
    EXPECT_EQ(link.answers[0], c.expected) << c.name;
  }
}

TEST(ExchangeFrameTest, MultiPageCarriesTheDataCrcOnSerial) {
  const std::vector<uint8_t> data = Pattern(4096);
  FakeLink link(LinkKind::kSerial);
  ExchangeWriteMultiPage(link, {}, 9, 0, 2, 2048, data);
  // Serial fills the seventh parameter with the CRC over all 2 * 2048 = 4096 bytes, and the data
  // follows in a single piece.
  EXPECT_EQ(link.frames[0], ExpectedFrame(CMD_WRITE_MULTI_PAGE, {9, 0, 2, 2048, 4096, 0, Crc32(data.data(), 4096)}));
  ASSERT_EQ(link.data.size(), 1u);
  EXPECT_EQ(link.data[0], data);
}

TEST(ExchangeFrameTest, SmallPageWritePadsToWholeUnits) {
  std::vector<uint8_t> buffer = Pattern(1056);
  // The exchange pads the caller's buffer in place, so the original has to be copied first to
  // build the expectation.
  const std::vector<uint8_t> original = buffer;
  FakeLink link(LinkKind::kSerial);
  link.Answer({'O'});
  EXPECT_TRUE(ExchangeWriteBlockSp(link, {}, 12, 528, buffer, 1000).Ok());
  // 1000 bytes in units of 528 round up to 2 units, or 1056 bytes, so bytes 1000 to 1055 become
  // 0xFF. The frame's length and CRC cover the padded data, not the 1000 bytes asked for.
  std::vector<uint8_t> padded(original.begin(), original.begin() + 1000);
  padded.resize(1056, 0xFF);
  EXPECT_EQ(buffer, padded);
  EXPECT_EQ(link.frames[0], ExpectedFrame(CMD_WRITE_BLOCK_SP, {12, 2, 1, 528, 1056, 0, Crc32(padded.data(), 1056)}));
  EXPECT_EQ(link.data[0], padded);
}

TEST(ExchangeFrameTest, SmallPageWriteRefusesWhatItCannotSend) {
  std::vector<uint8_t> buffer(70000, 0);
  FakeLink link(LinkKind::kSerial);
  // 65537 bytes round up to 66048 in units of 512, which the 70000-byte buffer could hold. The
  // refusal therefore comes from the size of the request and not from lack of room.
  EXPECT_EQ(ExchangeWriteBlockSp(link, {}, 1, 512, buffer, 65537).outcome, ExchangeOutcome::kInvalidRequest);
  std::vector<uint8_t> tight(1000, 0);  // no room for the padding
  // 1000 bytes need 1024 once padded, 24 more than the buffer has.
  EXPECT_EQ(ExchangeWriteBlockSp(link, {}, 1, 512, tight, 1000).outcome, ExchangeOutcome::kInvalidRequest);
  // Both requests must be turned down before anything goes out, so the target never sees a command
  // whose data will not follow.
  EXPECT_TRUE(link.frames.empty());
}

// The order of each exchange and the limits of the two links.
TEST(ExchangeOrderTest, StepsAndLimitsPerLink) {
  std::vector<uint8_t> buffer(4 * 2112, 0);
  struct Case {
    std::string name;
    LinkKind kind;
    std::function<void(FakeLink&)> run;
    std::vector<std::string> log;
  };
  // The fake logs a purge on either link, so a log without one proves the exchange did not ask for
  // it: none of the USB cases does, and neither does the serial erase. The byte waited for, 79, is
  // the letter 'O'. Block reads take the pages first and the frame last, while a page read takes
  // its frame first.
  const std::vector<Case> cases = {
      {"read block serial",
       LinkKind::kSerial,
       [&](FakeLink& l) { ExchangeReadBlock(l, {}, 3, 2, 2112, buffer); },
       {"purge", "command 11", "read 2112 3000", "read 2112 3000", "read 64 3000"}},
      {"read block usb",
       LinkKind::kUsb,
       [&](FakeLink& l) { ExchangeReadBlock(l, {}, 3, 2, 2112, buffer); },
       {"command 11", "read 2112 3000", "read 2112 3000", "read 64 3000"}},
      {"read page serial",
       LinkKind::kSerial,
       [&](FakeLink& l) {
         // Below the 2112-byte page, so exactly 100 bytes are read after the frame.
         int32_t count = 100;
         ExchangeReadPage(l, {}, 3, 1, count, 2112, buffer);
       },
       {"purge", "command 13", "read 64 3000", "read 100 3000"}},
      {"erase serial",
       LinkKind::kSerial,
       [&](FakeLink& l) { ExchangeEraseBlock(l, {}, 3, 4); },
       {"command 10", "wait 79 1000"}},
      {"erase usb",
       LinkKind::kUsb,
       [&](FakeLink& l) { ExchangeEraseBlock(l, {}, 3, 4); },
       {"command 10", "read 64 3000"}},
      {"small page usb",
       LinkKind::kUsb,
       [&](FakeLink& l) { ExchangeWriteBlockSp(l, {}, 3, 528, buffer, 528); },
       {"command 9", "data 528", "wait 79 3000"}},
      {"small page serial",
       LinkKind::kSerial,
       [&](FakeLink& l) { ExchangeWriteBlockSp(l, {}, 3, 528, buffer, 528); },
       {"purge", "command 9", "data 528", "wait 79 1000"}},
      {"params usb",
       LinkKind::kUsb,
       [&](FakeLink& l) { ExchangeSetNandParam(l, {}, Chip(1024, 128, 2048, 64)); },
       {"command 6", "read 64 3000"}},
      {"sdi usb", LinkKind::kUsb, [&](FakeLink& l) { ExchangeInitSdi(l, {}, 1); }, {"command 14", "read 64 5000"}},
  };
  for (const Case& c : cases) {
    FakeLink link(c.kind);
    link.Answer(Response());  // fed generously: the reads stop where the order says
    link.Answer(std::vector<uint8_t>(5000, 0));
    // Only the order counts here. Some of these exchanges fail on the canned answer: a block read,
    // for instance, uses the queued frame up as page data and then finds zeros where its own frame
    // should be.
    c.run(link);
    EXPECT_EQ(link.log, c.log) << c.name;
  }
}

// Failure points: the first check that fails names the outcome.
TEST(ExchangeFailureTest, ReadCommandsStopAtTheFirstFailingCheck) {
  const std::vector<uint8_t> data = Pattern(4108);
  const uint32_t good = Crc32(data.data(), data.size());
  struct Case {
    std::string name;
    std::vector<uint8_t> answer;
    ExchangeOutcome outcome;
  };
  auto frame = [](const ResponseFrame& r) {
    const FrameBytes b = r.Pack();
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Several answers are wrong in more than one way, to pin the order of the checks. The garbage
  // frame also has a non-zero status and no data, yet its magic is named; the bad status has no
  // record behind it, yet the status is named. Status 0xFF has an outcome of its own. With kNoCrc
  // the record is accepted unchecked, so even 4108 bytes of 0x77 pass.
  const std::vector<Case> cases = {
      {"nothing", {}, ExchangeOutcome::kAnswerMissing},
      {"partial frame", std::vector<uint8_t>(63, 0x55), ExchangeOutcome::kAnswerMissing},
      {"garbage frame", std::vector<uint8_t>(64, 0x11), ExchangeOutcome::kBadMagic},
      {"bad status", frame(Response(1, good)), ExchangeOutcome::kBadStatus},
      {"no manager block", frame(Response(0xFF, good)), ExchangeOutcome::kNotPresent},
      {"record missing", frame(Response(0, good)), ExchangeOutcome::kDataMissing},
      {"record short", join(frame(Response(0, good)), Pattern(4107)), ExchangeOutcome::kDataMissing},
      {"bad crc", join(frame(Response(0, good ^ 1)), data), ExchangeOutcome::kBadCrc},
      {"no crc given", join(frame(Response(0, kNoCrc)), std::vector<uint8_t>(4108, 0x77)), ExchangeOutcome::kOk},
      {"good", join(frame(Response(0, good)), data), ExchangeOutcome::kOk},
  };
  // The outcomes must be the same on both links.
  for (LinkKind kind : {LinkKind::kSerial, LinkKind::kUsb}) {
    for (const Case& c : cases) {
      FakeLink link(kind);
      link.Answer(c.answer);
      std::vector<uint8_t> record(4108, 0);
      EXPECT_EQ(ExchangeGetManagerBlock(link, {}, 1024, record).outcome, c.outcome) << c.name;
      if (c.name == "good") {
        EXPECT_EQ(record, data);
      }
    }
  }
}

TEST(ExchangeFailureTest, IbtStatusUpToTwentyIsGood) {
  // 20 and 21 sit on either side of the limit, and 0xFF is an ordinary bad status here, unlike in
  // the manager block read.
  for (uint32_t status : {0u, 20u, 21u, 0xFFu}) {
    FakeLink link(LinkKind::kSerial);
    link.Answer(Response(status));
    std::vector<uint8_t> table(2048, 0xFF);
    // One bit per block, lowest bit first, and a set bit means good: 0xFE leaves bit 0 clear for
    // block 0 and bit 1 set for block 1.
    table[0] = 0xFE;  // block 0 bad
    link.Answer(table);
    Ibt ibt;
    const ExchangeResult r = ExchangeGetIbt(link, {}, 1024, ibt);
    if (status <= 20) {
      EXPECT_TRUE(r.Ok()) << status;
      EXPECT_FALSE(ibt.IsGoodBlock(0));
      EXPECT_TRUE(ibt.IsGoodBlock(1));
    } else {
      EXPECT_EQ(r.outcome, ExchangeOutcome::kBadStatus) << status;
      EXPECT_EQ(r.response.status, status);
      // The queued table calls block 1 good, so this shows that a refused answer leaves none of
      // its contents in ibt.
      EXPECT_FALSE(ibt.IsGoodBlock(1));  // cleared: every block bad
    }
  }
}

TEST(ExchangeFailureTest, ReadBlockNamesTheMissingUnitAndChecksTheCrc) {
  const std::vector<uint8_t> data = Pattern(4 * 2048);
  std::vector<uint8_t> buffer(data.size(), 0);
  {
    FakeLink link(LinkKind::kSerial);
    // 4196 bytes fill units 0 and 1 and leave 100 for the third. A read succeeds only with the
    // full 2048 bytes, so failedUnit, counted from zero, is 2.
    link.Answer(std::vector<uint8_t>(data.begin(), data.begin() + 2 * 2048 + 100));
    const ExchangeResult r = ExchangeReadBlock(link, {}, 5, 4, 2048, buffer);
    EXPECT_EQ(r.outcome, ExchangeOutcome::kDataMissing);
    EXPECT_EQ(r.failedUnit, 2);
  }
  // The right CRC, none given, and a wrong one: only the last may fail.
  for (uint32_t crc : {Crc32(data.data(), data.size()), kNoCrc, 0x1234u}) {
    FakeLink link(LinkKind::kUsb);
    link.Answer(data);
    link.Answer(Response(0, crc));
    int pumps = 0;
    ExchangeContext context;
    context.pumpMessages = [&pumps] { ++pumps; };
    const ExchangeResult r = ExchangeReadBlock(link, context, 5, 4, 2048, buffer);
    EXPECT_EQ(r.outcome, crc == 0x1234u ? ExchangeOutcome::kBadCrc : ExchangeOutcome::kOk);
    EXPECT_EQ(pumps, 4);  // messages pumped after every unit
    // The pages arrive before the frame that carries their CRC, so the buffer is filled even when
    // the result is kBadCrc. The caller has to go by the outcome, not by what the buffer holds.
    EXPECT_EQ(buffer, data);
  }
}

TEST(ExchangeFailureTest, AcknowledgementMissingOrWrong) {
  FakeLink serial(LinkKind::kSerial);
  // Serial skips bytes until it finds an 'O'. Here the queue runs out first, which counts as no
  // answer.
  serial.Answer({0x11, 0x12});  // noise, no 'O'
  EXPECT_EQ(ExchangeEraseBlock(serial, {}, 1, 2).outcome, ExchangeOutcome::kAnswerMissing);
  FakeLink noisy(LinkKind::kSerial);
  noisy.Answer({0x11, 'O'});  // serial drops what comes before the 'O'
  EXPECT_TRUE(ExchangeSetNandParam(noisy, {}, Chip(1024, 128, 2048, 64)).Ok());
  FakeLink usb(LinkKind::kUsb);
  // The wrong first byte ends the wait although an 'O' follows it, and the outcome is a missing
  // answer, the same as for silence.
  usb.Answer({0x11, 'O'});  // USB reads one byte, and it must be the 'O'
  std::vector<uint8_t> buffer(512, 0);
  EXPECT_EQ(ExchangeWriteBlockSp(usb, {}, 1, 512, buffer, 512).outcome, ExchangeOutcome::kAnswerMissing);
}

TEST(ExchangeFailureTest, SerialMultiPageChecksTheLoadersCrc) {
  const std::vector<uint8_t> data = Pattern(2 * 2112);
  const uint32_t expected = Crc32(data.data(), data.size());
  struct Case {
    ResponseFrame response;
    ExchangeOutcome outcome;
  };
  // The CRC compared is the loader's own, sent back in the response, against the one computed here
  // over the data. The last two cases carry the right CRC, so their outcomes come from the status
  // and the magic alone.
  for (const Case& c :
       {Case{Response(0, expected), ExchangeOutcome::kOk}, Case{Response(0, expected + 1), ExchangeOutcome::kBadCrc},
        Case{Response(4, expected), ExchangeOutcome::kBadStatus},
        Case{Response(0, expected, 0x1234), ExchangeOutcome::kBadMagic}}) {
    FakeLink link(LinkKind::kSerial);
    // Left in place, these three bytes would be read ahead of the response and shift it, so even
    // the first case would fail on its magic.
    link.stale = {0x4F, 0x55, 0xAA};  // leftovers of an earlier answer: purged
    link.Answer(c.response);
    std::vector<ExchangeStep> steps;
    ExchangeContext context;
    context.beforeStep = [&steps](ExchangeStep s) { steps.push_back(s); };
    EXPECT_EQ(ExchangeWriteMultiPage(link, context, 4, 0, 2, 2112, data).outcome, c.outcome);
    // The same four steps are announced in every case, failures included: kGotResponse means that
    // a frame arrived, not that it was good.
    EXPECT_THAT(steps, ElementsAre(ExchangeStep::kSendCommand, ExchangeStep::kWriteData, ExchangeStep::kWaitResponse,
                                   ExchangeStep::kGotResponse));
  }
}

// USB: 64 KB pieces, elapsed time and messages between them, ECC check.
class UsbMultiPageTest : public ::testing::Test {
 protected:
  // 100 units of 2000 bytes: three pieces of 65536 and one of 3392.
  static constexpr int32_t kPages = 100;
  // Neither 256 nor 65536 is a multiple of this, so the pieces and the ECC blocks run across unit
  // borders.
  static constexpr int32_t kUnit = 2000;

  void SetUp() override { data_ = Pattern(kPages * kUnit, 3); }

  // The answer a loader would give: one code for each 256 bytes of the whole data, four bytes
  // each, low byte first. 200000 / 256 gives 781 whole blocks, so 3124 of the 3200 bytes are
  // filled. The last 64 data bytes have no code, and the tail stays zero.
  std::vector<uint8_t> Ecc() const {
    std::vector<uint8_t> ecc(kPages * kEccBytesPerPage, 0);
    for (size_t j = 0; j < data_.size() / 256; ++j) {
      const uint32_t code = NandEcc(data_.data() + 256 * j);
      for (int k = 0; k < 4; ++k) ecc[4 * j + static_cast<size_t>(k)] = static_cast<uint8_t>(code >> (8 * k));
    }
    return ecc;
  }

  // Runs the whole write with hooks that count into the fixture. The stop is tied to the
  // elapsed-time display, which comes once for each piece that went, so stopAfterPieces_ = 2 asks
  // for a stop after the second. The counters are not reset here and add up over several runs in
  // one test.
  ExchangeResult Run(FakeLink& link) {
    ExchangeContext context;
    context.showElapsed = [this] { ++elapsedShown_; };
    context.pumpMessages = [this] { ++pumps_; };
    context.stopRequested = [this] { return stopAfterPieces_ >= 0 && elapsedShown_ >= stopAfterPieces_; };
    return ExchangeWriteMultiPage(link, context, 2, 0, kPages, kUnit, data_);
  }

  std::vector<uint8_t> data_;
  int elapsedShown_ = 0;
  int pumps_ = 0;
  // A negative value means no stop is ever requested.
  int stopAfterPieces_ = -1;
};

TEST_F(UsbMultiPageTest, SendsPiecesAndChecksTheEcc) {
  FakeLink link(LinkKind::kUsb);
  link.Answer(Response());
  link.Answer(Ecc());
  EXPECT_TRUE(Run(link).Ok());
  std::vector<size_t> sizes;
  for (const auto& piece : link.data) sizes.push_back(piece.size());
  EXPECT_THAT(sizes, ElementsAre(65536u, 65536u, 65536u, 3392u));
  // The next piece is always posted before the one ahead of it is waited
  // for: the bus never waits for the host between pieces.
  const std::vector<std::string> pieces(link.log.begin() + 1, link.log.begin() + 9);
  // The slice leaves out the command at log[0] and takes the four posts and four sends. The fake
  // logs "data" only when a posted piece is waited for, so the list shows that two pieces at most
  // are outstanding, and that the last two waits have nothing left to post between them.
  EXPECT_THAT(pieces, ElementsAre("post 65536", "post 65536", "data 65536", "post 65536", "data 65536", "post 3392",
                                  "data 65536", "data 3392"));
  EXPECT_EQ(elapsedShown_, 4);
  EXPECT_EQ(pumps_, 4);
  // 32 bytes for each of the 100 pages, taken in one read after the response frame.
  EXPECT_EQ(link.log.back(), "read 3200 5000");
}

TEST_F(UsbMultiPageTest, OneEccByteDifferentFails) {
  FakeLink link(LinkKind::kUsb);
  link.Answer(Response());
  std::vector<uint8_t> ecc = Ecc();
  // Byte 100 is the low byte of code 25, which covers data bytes 6400 to 6655. One flipped bit
  // there must fail the whole write.
  ecc[100] ^= 0x01;
  link.Answer(ecc);
  EXPECT_EQ(Run(link).outcome, ExchangeOutcome::kEccMismatch);
}

TEST_F(UsbMultiPageTest, WriteFailuresAndStop) {
  {
    FakeLink link(LinkKind::kUsb);
    link.failCommand = true;
    const ExchangeResult r = Run(link);
    EXPECT_EQ(r.outcome, ExchangeOutcome::kFrameNotSent);
    // The link's own code, here the fake's default failCode, is passed on beside the outcome.
    EXPECT_EQ(r.linkCode, 1);
    EXPECT_TRUE(link.data.empty());
  }
  {
    FakeLink link(LinkKind::kUsb);
    // Counted from zero, so the second piece fails.
    link.failDataPiece = 1;
    link.failCode = -2;
    const ExchangeResult r = Run(link);
    EXPECT_EQ(r.outcome, ExchangeOutcome::kDataNotSent);
    EXPECT_EQ(r.linkCode, -2);
    // The fake records a piece before it reports the failure, so the failed one is counted, and
    // the third, posted but not yet waited for, is not.
    EXPECT_EQ(link.data.size(), 2u);
    EXPECT_EQ(link.log.back(), "drop 1");  // the piece posted behind it is withdrawn
  }
  {
    FakeLink link(LinkKind::kUsb);
    // The full answer is queued, so the missing answer below can only come from the stop and not
    // from an empty queue.
    link.Answer(Response());
    link.Answer(Ecc());
    // Counts left by the runs above would otherwise bring the stop forward.
    elapsedShown_ = 0;
    stopAfterPieces_ = 2;
    EXPECT_EQ(Run(link).outcome, ExchangeOutcome::kAnswerMissing);
    EXPECT_EQ(link.data.size(), 2u);  // no piece after the stop, and no wait for an answer
    EXPECT_EQ(link.log.back(), "drop 1");
  }
  {
    // Lifts the stop again, since the counter already stands at its limit and would end this run
    // early.
    stopAfterPieces_ = -1;
    FakeLink link(LinkKind::kUsb);
    link.Answer(Response());  // the ECC bytes never come
    // A response without its codes is missing data, not a mismatch: there is nothing to compare.
    EXPECT_EQ(Run(link).outcome, ExchangeOutcome::kDataMissing);
  }
}

}  // namespace
}  // namespace tarnoset::test
