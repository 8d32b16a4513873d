/*
 * Drives the simulated RAM loader with command frames and checks the bytes it sends back, the
 * events it logs and the state of the flash. Each fixture boots a loader on its own rig, and
 * Exchange then feeds a command, moves the simulated clock and takes the answer. Depending on the
 * command, success is a single 'O', a 64-byte frame or a frame together with data, and some
 * failures show only as silence. Several tests end with a plain erase to prove that the loader
 * still finds the start of the next command. Expected CRCs come from HostCrc, so the loader's own
 * CRC code is not checked against itself.
 */
#include <gtest/gtest.h>

#include "sim/host_client.h"
#include "sim/sim_rig.h"

namespace tarnoset::sim {
namespace {

using test::Bytes;
using test::CommandFrame;
using test::HostCrc;
using test::ParseResponse;

// gtest builds a new fixture for each test, so flash contents, faults, events and clock never
// carry over. Block 7 is factory bad unless a subclass chooses otherwise.
class Loader : public ::testing::Test {
 protected:
  // Both parameters have defaults because gtest constructs the fixture without arguments. The
  // booting waits for SetUp, when the rig is complete.
  explicit Loader(ChipModel chip = *FindBuiltInChip(0xEC, 0xA1), std::vector<uint32_t> bad = {7}) : rig(chip, bad) {}
  void SetUp() override { rig.BootLoader(); }

  // Sends a command (and its data) and takes everything the loader sent
  // back once it is done.
  Bytes Exchange(uint16_t code, std::vector<uint32_t> params, const Bytes& data = {}) {
    Bytes all = CommandFrame(code, std::move(params));
    all.insert(all.end(), data.begin(), data.end());
    rig.Feed(all);
    // Answers become due on the simulated clock, so without this step a delayed one would be
    // missed. A command that keeps the flash busy for longer than 10 ms needs a longer advance
    // than this helper gives.
    rig.AdvanceMs(10);
    return rig.Take();
  }
  // Parses up to 64 bytes from `at`; an empty answer yields an empty frame. `at` must not exceed
  // the size, since the subtraction is unsigned.
  test::Response Frame(const Bytes& bytes, size_t at = 0) {
    return ParseResponse(Bytes(bytes.begin() + at, bytes.begin() + at + std::min<size_t>(64, bytes.size() - at)));
  }
  const nlohmann::json& LastEvent() { return rig.events.back(); }

  Bytes Erased(size_t n) { return Bytes(n, 0xFF); }
  // i * 31 alone repeats every 256 bytes, so i >> 8 shifts each stretch by one. With seed 1, byte
  // 0 is 1 and byte 2048 is 9, which lets a test notice pages that were swapped or written twice.
  Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return b;
  }
  // P5 is the byte count and P7 the CRC of the data, both taken from `data` itself, so the caller
  // has to keep count x unit equal to its size to get a valid command.
  Bytes WriteMulti(uint32_t block, uint32_t page, uint32_t count, uint32_t unit, const Bytes& data) {
    return Exchange(CMD_WRITE_MULTI_PAGE,
                    {block, page, count, unit, static_cast<uint32_t>(data.size()), 0, HostCrc(data)}, data);
  }

  SimRig rig;
};

TEST_F(Loader, ReadNandIdGivesTheIdBytesInTheLowBytesOfR1ToR4) {
  const Bytes got = Exchange(CMD_READ_NAND_ID, {});
  ASSERT_EQ(got.size(), 64u);
  const test::Response r = Frame(got);
  EXPECT_EQ(r.magic, 0xAA55);
  EXPECT_EQ((std::vector<uint32_t>{r.r[0], r.r[1], r.r[2], r.r[3]}), (std::vector<uint32_t>{0xEC, 0xA1, 0x00, 0x15}));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(LastEvent()["unnamed_zero"], true);
}

TEST_F(Loader, IbtFrameThen2048Bytes) {
  const Bytes got = Exchange(CMD_GET_IBT, {1024});
  ASSERT_EQ(got.size(), 64u + 2048);
  const test::Response r = Frame(got);
  EXPECT_LE(r.status, 20u);
  const Bytes ibt(got.begin() + 64, got.end());
  EXPECT_EQ(r.crc, HostCrc(ibt));
  // Block 7 is the top bit of byte 0, and a cleared bit means bad: 0xFF - 0x80 = 0x7F.
  EXPECT_EQ(ibt[0], 0x7F);  // block 7 bad
  EXPECT_EQ(ibt[127], 0xFF);
  EXPECT_EQ(ibt[128], 0x00);
}

TEST_F(Loader, SetNandParamIsAcknowledgedAndItsFlagsAreChecked) {
  EXPECT_EQ(Exchange(CMD_SET_NAND_PARAM, {1024, 131072, 2048, 64, 0, 0}), Bytes{'O'});
  EXPECT_EQ(LastEvent()["matches_chip"], true);
  EXPECT_EQ(LastEvent()["flags_consistent"], true);
  // A host that got the large-array flag wrong is still acknowledged, and
  // the log says so.
  EXPECT_EQ(Exchange(CMD_SET_NAND_PARAM, {1024, 131072, 2048, 64, 0, 0xFF}), Bytes{'O'});
  EXPECT_EQ(LastEvent()["flags_consistent"], false);
  EXPECT_FALSE(rig.warnings.empty());
}

TEST_F(Loader, EraseAcknowledgesOnlyWhatItErased) {
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});
  // A refused or failed erase sends nothing at all, so the host can only time out. The reason is
  // found in the event log alone.
  EXPECT_TRUE(Exchange(CMD_ERASE_BLOCK, {7}).empty()) << "factory bad";
  EXPECT_EQ(LastEvent()["result"], "bad block");
  EXPECT_TRUE(Exchange(CMD_ERASE_BLOCK, {1024}).empty()) << "no such block";
  rig.handset->Flash().FailEraseOf(9);
  EXPECT_TRUE(Exchange(CMD_ERASE_BLOCK, {9}).empty());
  EXPECT_EQ(LastEvent()["result"], "injected fault");
}

TEST_F(Loader, WriteMultiPageProgramsAndAnswersWithTheCrcOfWhatArrived) {
  // 32 pages of 2048 bytes fill the upper half of block 5, pages 32 to 63.
  const Bytes data = Pattern(32 * 2048, 1);
  const Bytes got = WriteMulti(5, 32, 32, 2048, data);
  ASSERT_EQ(got.size(), 64u);
  const test::Response r = Frame(got);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crc, HostCrc(data));
  EXPECT_EQ(LastEvent()["blocks"], nlohmann::json({5}));
  std::vector<uint8_t> page(2112);
  // Row 353 is page 33, the second one written, so its data starts at offset 2048 of the source.
  // The unit had no spare bytes, which leaves the spare erased.
  rig.handset->Flash().ReadPage(5 * 64 + 33, page.data(), page.size());
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + 2048, data.begin() + 2048));
  EXPECT_EQ(Bytes(page.begin() + 2048, page.end()), Erased(64));
}

// A host may hand a frame and its data over in any pieces: all at once,
// a byte at a time, or cut across the frame's end and inside the data.
TEST_F(Loader, CommandsAreServedHoweverTheirBytesAreGrouped) {
  const Bytes data = Pattern(2 * 2048, 9);
  Bytes write = CommandFrame(CMD_WRITE_MULTI_PAGE, {6, 0, 2, 2048, 4096, 0, HostCrc(data)});
  write.insert(write.end(), data.begin(), data.end());
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // piece lengths; the last piece takes the rest
  };
  // The command is 64 + 4096 = 4160 bytes. In the last case the pieces end at 1, 41, 71 and 2071:
  // inside the two-byte magic, inside the frame, 7 bytes into the data and in mid-data. The
  // remaining 2089 bytes follow as one piece.
  for (const Case& c : {Case{"whole", {}}, Case{"byte by byte", std::vector<size_t>(write.size(), 1)},
                        Case{"cut inside the magic, the frame and the data", {1, 40, 30, 2000}}}) {
    // Erasing first makes each case prove its own program. Otherwise the data left by the case
    // before would satisfy the read-back even if nothing had been written.
    ASSERT_EQ(Exchange(CMD_ERASE_BLOCK, {6}), Bytes{'O'}) << c.name;
    size_t at = 0;
    for (size_t n : c.cuts) {
      if (at >= write.size()) break;
      n = std::min(n, write.size() - at);
      // Checked before every piece, while the command is still short of bytes, so an answer sent
      // early is caught at the piece that caused it.
      EXPECT_TRUE(rig.Take().empty()) << c.name << ": an answer before the command was whole, at " << at;
      rig.Feed(
          Bytes(write.begin() + static_cast<std::ptrdiff_t>(at), write.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    // Skipped in the byte by byte case, whose cuts already cover the whole command.
    if (at < write.size()) rig.Feed(Bytes(write.begin() + static_cast<std::ptrdiff_t>(at), write.end()));
    rig.AdvanceMs(10);
    const Bytes got = rig.Take();
    ASSERT_EQ(got.size(), 64u) << c.name;
    EXPECT_EQ(Frame(got).status, 0u) << c.name;
    EXPECT_EQ(Frame(got).crc, HostCrc(data)) << c.name;
    const Bytes page = Exchange(CMD_READ_PAGE, {6, 1, 2048});
    ASSERT_EQ(page.size(), 64u + 2048) << c.name;
    EXPECT_TRUE(std::equal(page.begin() + 64, page.end(), data.begin() + 2048)) << c.name;
  }
}

TEST_F(Loader, WriteMultiPageFailures) {
  const Bytes data = Pattern(2 * 2048, 2);
  // Each case breaks one rule: 3 x 2048 is 6144 and not 4096, and page 63 of block 1023 is the
  // last on the chip, so a second page has nowhere to go. The answer still carries the CRC of the
  // 4096 bytes sent, so the loader has to take in the data of a command it refuses.
  struct Case {
    const char* what;
    std::vector<uint32_t> params;
    uint32_t status;
  } cases[] = {
      {"bad block", {7, 0, 2, 2048, 4096, 0, HostCrc(data)}, kStatusFlashFailed},
      {"unit neither P nor P+S", {5, 0, 2, 2000, 4096, 0, HostCrc(data)}, kStatusBadParameters},
      {"byte count not pages x unit", {5, 0, 3, 2048, 4096, 0, HostCrc(data)}, kStatusBadParameters},
      {"past the last page", {1023, 63, 2, 2048, 4096, 0, HostCrc(data)}, kStatusBadParameters},
  };
  for (const Case& c : cases) {
    const Bytes got = Exchange(CMD_WRITE_MULTI_PAGE, c.params, data);
    ASSERT_EQ(got.size(), 64u) << c.what;
    EXPECT_EQ(Frame(got).status, c.status) << c.what;
    EXPECT_EQ(Frame(got).crc, HostCrc(data)) << c.what;
  }
  // Damaged data (CRC differs from P7): not programmed, the CRC tells.
  Bytes damaged = data;
  // One flipped bit is enough. The status stays 0 although nothing is programmed, so a host must
  // compare the returned CRC with its own and not rely on the status.
  damaged[100] ^= 1;
  const Bytes got = Exchange(CMD_WRITE_MULTI_PAGE, {6, 0, 2, 2048, 4096, 0, HostCrc(data)}, damaged);
  EXPECT_EQ(Frame(got).status, 0u);
  EXPECT_EQ(Frame(got).crc, HostCrc(damaged));
  std::vector<uint8_t> page(2048);
  rig.handset->Flash().ReadPage(6 * 64, page.data(), page.size());
  EXPECT_EQ(page, Erased(2048));
  // Programming fails twice, then works.
  rig.handset->Flash().FailProgramOf(8, 2);
  EXPECT_EQ(Frame(WriteMulti(8, 0, 2, 2048, data)).status, kStatusFlashFailed);
  EXPECT_EQ(Frame(WriteMulti(8, 0, 2, 2048, data)).status, kStatusFlashFailed);
  EXPECT_EQ(Frame(WriteMulti(8, 0, 2, 2048, data)).status, 0u);
  // The loader is still in step after every failure.
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});
}

// Small-page programming: units from page 0, 'O' only when the CRC fits and
// the block took the data.
class SmallPageLoader : public Loader {
 protected:
  SmallPageLoader() : Loader(*FindBuiltInChip(0x20, 0x35), {7}) {}
};

TEST_F(SmallPageLoader, WriteBlockSpAcknowledgesOnlyGoodData) {
  Bytes data = Pattern(1000, 3);
  // The padding is part of what is sent, so it counts in P5 and in the CRC. Its 0xFF bytes clear
  // no bits when programmed.
  data.resize(1056, 0xFF);  // 1000 bytes padded to two 528-byte units
  // The page count is in P2 here, not in P3 as for the multi-page write: 2 units x 528 = 1056
  // bytes.
  EXPECT_EQ(Exchange(CMD_WRITE_BLOCK_SP, {5, 2, 1, 528, 1056, 0, HostCrc(data)}, data), Bytes{'O'});
  std::vector<uint8_t> page(528);
  rig.handset->Flash().ReadPage(5 * 32 + 1, page.data(), page.size());
  EXPECT_EQ(page, Bytes(data.begin() + 528, data.end()));
  // Three refusals follow, each answered by silence: a wrong CRC, the bad block 7, and 1000 bytes
  // where two units need 1056.
  EXPECT_TRUE(Exchange(CMD_WRITE_BLOCK_SP, {6, 2, 1, 528, 1056, 0, HostCrc(data) ^ 1}, data).empty());
  EXPECT_EQ(LastEvent()["result"], "data CRC differs: not programmed");
  EXPECT_TRUE(Exchange(CMD_WRITE_BLOCK_SP, {7, 2, 1, 528, 1056, 0, HostCrc(data)}, data).empty());
  EXPECT_TRUE(
      Exchange(CMD_WRITE_BLOCK_SP, {6, 2, 1, 528, 1000, 0, HostCrc(data)}, Bytes(data.begin(), data.begin() + 1000))
          .empty());
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {6}), Bytes{'O'});
}

TEST_F(SmallPageLoader, ReadPagePastTheBlockEndReadsTheNextBlock) {
  // The boot image read-back asks block 0 for pages 0..127 of 512 bytes.
  const Bytes data = Pattern(512, 4);
  ASSERT_EQ(Frame(WriteMulti(2, 3, 1, 512, data)).status, 0u);
  // Page 67 counted from block 0 is page 3 of block 2, since 67 = 2 x 32 + 3. The loader must
  // carry the page number over into later blocks and not refuse it.
  const Bytes got = Exchange(CMD_READ_PAGE, {0, 2 * 32 + 3, 512});
  ASSERT_EQ(got.size(), 64u + 512);
  EXPECT_EQ(Bytes(got.begin() + 64, got.end()), data);
  EXPECT_EQ(Frame(got).crc, HostCrc(data));
}

TEST_F(Loader, ReadBlockSendsUnitsThenTheFrameWithTheCrcOverAll) {
  const Bytes raw = Pattern(64 * 2112, 5);
  ASSERT_EQ(Frame(WriteMulti(3, 0, 64, 2112, raw)).status, 0u);
  // The block is stored with its spare and read back both ways. With 2048-byte units the spare is
  // left out, so page p starts at p x 2048 in the answer but at p x 2112 in the source.
  for (uint32_t unit : {2112u, 2048u}) {
    const Bytes got = Exchange(CMD_READ_BLOCK, {3, 64, unit});
    ASSERT_EQ(got.size(), 64u * unit + 64);
    const Bytes data(got.begin(), got.end() - 64);
    // The frame comes after the data here, so it is parsed from the end of the data and not from
    // offset 0.
    const test::Response r = Frame(got, data.size());
    EXPECT_EQ(r.magic, 0xAA55);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.crc, HostCrc(data));
    for (uint32_t p = 0; p < 64; ++p) {
      ASSERT_TRUE(std::equal(data.begin() + p * unit, data.begin() + (p + 1) * unit, raw.begin() + p * 2112)) << p;
    }
  }
  // With no data ahead of it, the error frame sits at offset 0. A host that waits for the full
  // block first would wait in vain.
  const Bytes bad = Exchange(CMD_READ_BLOCK, {3, 64, 1000});
  ASSERT_EQ(bad.size(), 64u) << "bad parameters: a frame and no data";
  EXPECT_EQ(Frame(bad).status, kStatusBadParameters);
}

TEST_F(Loader, ReadPageSendsTheFrameFirst) {
  const Bytes raw = Pattern(2112, 6);
  ASSERT_EQ(Frame(WriteMulti(4, 10, 1, 2112, raw)).status, 0u);
  // The length may be any part of the raw page, and the CRC covers just the bytes sent. 2113 is
  // one more than data and spare together.
  const Bytes got = Exchange(CMD_READ_PAGE, {4, 10, 100});
  ASSERT_EQ(got.size(), 64u + 100);
  EXPECT_EQ(Frame(got).crc, HostCrc(Bytes(raw.begin(), raw.begin() + 100)));
  EXPECT_EQ(Bytes(got.begin() + 64, got.end()), Bytes(raw.begin(), raw.begin() + 100));
  const Bytes tooMany = Exchange(CMD_READ_PAGE, {4, 10, 2113});
  ASSERT_EQ(tooMany.size(), 64u);
  EXPECT_EQ(Frame(tooMany).status, kStatusBadParameters);
}

// Builds a record of 4108 bytes: 8 bytes of header, 1024 entries of 4 bytes, and a second magic at
// 8 + 4096 = 4104. Values are little-endian, so 1002 = 0x03EA is stored as EA 03. Passing another
// lastMagic gives a record that starts correctly but is not complete.
Bytes Record(uint32_t lastMagic = 0x01020304) {
  Bytes r(4108, 0);
  const uint32_t magic = 0x01020304;
  for (int s = 0; s < 4; ++s) r[s] = static_cast<uint8_t>(magic >> (8 * s));
  r[4] = 1;
  r[8 + 4 * 5] = 0xEA;  // block 5 replaced by 1002
  r[8 + 4 * 5 + 1] = 0x03;
  for (int s = 0; s < 4; ++s) r[4104 + s] = static_cast<uint8_t>(lastMagic >> (8 * s));
  return r;
}

TEST_F(Loader, ManagerBlockIsSearchedFromTheTopDownToTheReservoirStart) {
  // A record needs three pages of 2048 bytes, and the padding of 0xFF leaves the rest of the third
  // erased. An ASSERT that fails in here leaves only the lambda, so the test goes on.
  auto store = [&](uint32_t block, const Bytes& record) {
    Bytes padded = record;
    padded.resize(3 * 2048, 0xFF);
    ASSERT_EQ(Frame(WriteMulti(block, 0, 3, 2048, padded)).status, 0u);
  };
  // The search covers blocks 1023 down to 1002: the upper bound is excluded and the lower one
  // included.
  Bytes none = Exchange(CMD_GET_MANAGER_BLOCK, {1002, 1024});
  ASSERT_EQ(none.size(), 64u) << "no record: the frame alone";
  EXPECT_EQ(Frame(none).status, kStatusNoManagerBlock);

  store(1001, Record());   // below the reservoir: not looked at
  store(1020, Record(0));  // second magic missing: not a record
  none = Exchange(CMD_GET_MANAGER_BLOCK, {1002, 1024});
  EXPECT_EQ(Frame(none).status, kStatusNoManagerBlock);

  Bytes second = Record();
  // Makes the copy in block 1021 differ from the one in 1022, so the answer shows which was
  // picked. Going down from 1023, block 1022 is met first, and R1 reports it.
  second[4] = 9;
  store(1021, second);
  store(1022, Record());
  const Bytes got = Exchange(CMD_GET_MANAGER_BLOCK, {1002, 1024});
  // Only the 4108 bytes of the record are sent, without the padding that was stored behind it.
  ASSERT_EQ(got.size(), 64u + 4108);
  const Bytes record(got.begin() + 64, got.end());
  EXPECT_EQ(record, Record()) << "the copy nearest the top";
  EXPECT_EQ(Frame(got).status, 0u);
  EXPECT_EQ(Frame(got).crc, HostCrc(record));
  EXPECT_EQ(Frame(got).r[0], 1022u);
}

TEST_F(Loader, FramesWithNonZeroUnnamedBytesAreServedAndReported) {
  // P1 starts at offset 4, after magic and code, so P4 is at 4 + 3 x 4 = 16. Offset 40 lies beyond
  // P7, which ends at 31. Erase uses P1 alone, so both bytes are reported, yet the block is still
  // erased.
  Bytes frame = CommandFrame(CMD_ERASE_BLOCK, {5, 0, 0, 3});  // P4: the USB end block
  frame[40] = 1;
  rig.Feed(frame);
  rig.AdvanceMs(1);
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  EXPECT_EQ(LastEvent()["unnamed_zero"], false);
  EXPECT_EQ(LastEvent()["nonzero_offsets"], nlohmann::json({16, 40}));
  EXPECT_FALSE(rig.warnings.empty());
}

TEST_F(Loader, GarbageBeforeAFrameIsSkipped) {
  // The garbage includes 0x55 and 0xAA, the two byte values of the magic 0xAA55 seen in answers.
  // The count of exactly 5 shows that partial matches are dropped without losing the first byte of
  // the real frame.
  Bytes bytes = {0x00, 0x55, 0x13, 0xAA, 0x55};
  const Bytes frame = CommandFrame(CMD_ERASE_BLOCK, {5});
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  rig.Feed(bytes);
  rig.AdvanceMs(1);
  EXPECT_EQ(rig.Take(), Bytes{'O'});
  EXPECT_EQ(LastEvent()["skipped_bytes"], 5);
}

TEST_F(Loader, UnknownCommandGetsAFrameWithItsOwnStatus) {
  // An unknown code is answered with a frame and not with silence, so a host can tell it from a
  // lost command.
  const Bytes got = Exchange(CMD_INIT_SDI, {0, 0x20F00000});
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(Frame(got).status, kStatusUnknownCommand);
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});
}

TEST_F(Loader, SetBaudRateChangesTheLineWithoutAnAnswer) {
  EXPECT_TRUE(Exchange(CMD_SET_BAUD_RATE, {921600}).empty());
  EXPECT_EQ(rig.handset->Line().baud, 921600u);
  EXPECT_EQ(rig.handset->Line().bitsPerByte, 10u);
  // This is as silent as the successful change, so the host gets no hint that the old speed still
  // holds.
  EXPECT_TRUE(Exchange(CMD_SET_BAUD_RATE, {7}).empty());
  EXPECT_EQ(rig.handset->Line().baud, 921600u) << "an impossible speed is ignored";
}

TEST_F(Loader, ReadCrcFaultsAndNoCrcOption) {
  const Bytes page = Exchange(CMD_READ_PAGE, {4, 0, 2112});
  EXPECT_EQ(Frame(page).crc, HostCrc(Bytes(page.begin() + 64, page.end())));
  // This flag works once: it spoils the next read answer and the one after is correct again. The
  // spoiled value must also differ from 0xFFFFFFFF, which is what noCrc sends, so that the two
  // faults stay distinct.
  rig.handset->Faults().corruptNextReadCrc = true;
  const Bytes bad = Exchange(CMD_READ_PAGE, {4, 0, 2112});
  EXPECT_NE(Frame(bad).crc, HostCrc(Bytes(bad.begin() + 64, bad.end())));
  EXPECT_NE(Frame(bad).crc, 0xFFFFFFFFu);
  EXPECT_EQ(Frame(Exchange(CMD_READ_PAGE, {4, 0, 2112})).crc, Frame(page).crc) << "only the next one";
  // Three page reads have been answered so far, so the block read below is the fourth and stays
  // intact, and the one after it is the fifth. Page and block reads share one count.
  rig.handset->Faults().corruptReadCrc = {5};  // the 5th read answer counted from the first
  const Bytes block = Exchange(CMD_READ_BLOCK, {4, 64, 2048});
  EXPECT_EQ(Frame(block, block.size() - 64).crc, HostCrc(Bytes(block.begin(), block.end() - 64)));
  const Bytes fifth = Exchange(CMD_READ_BLOCK, {4, 64, 2048});
  EXPECT_NE(Frame(fifth, fifth.size() - 64).crc, HostCrc(Bytes(fifth.begin(), fifth.end() - 64)));

  rig.handset->Faults().noCrc = true;
  EXPECT_EQ(Frame(Exchange(CMD_READ_PAGE, {4, 0, 16})).crc, 0xFFFFFFFFu);
  const Bytes data = Pattern(2048, 7);
  EXPECT_EQ(Frame(WriteMulti(9, 0, 1, 2048, data)).crc, HostCrc(data)) << "the write's CRC is never withheld";
}

TEST_F(Loader, DroppedAnswerAndUnplug) {
  RequestKind erase;
  ASSERT_TRUE(ParseRequestKind("CMD_ERASE_BLOCK", erase));
  // The count runs from this call and covers erases only: the second goes unanswered while the
  // first and third are acknowledged. The event log marks the answer as dropped.
  rig.handset->Faults().DropAnswer(erase, 2);
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});
  EXPECT_TRUE(Exchange(CMD_ERASE_BLOCK, {5}).empty());
  EXPECT_EQ(LastEvent()["dropped"], true);
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});

  // This number counts all commands since the loader started, including the erase whose answer was
  // dropped. Commands four and five are answered and the sixth meets a silent handset.
  rig.handset->Faults().unplugAfter = 5;  // commands so far: 3
  EXPECT_EQ(Exchange(CMD_READ_NAND_ID, {}).size(), 64u);
  EXPECT_EQ(Exchange(CMD_READ_NAND_ID, {}).size(), 64u) << "the fifth is still answered";
  EXPECT_TRUE(Exchange(CMD_READ_NAND_ID, {}).empty());
  EXPECT_TRUE(rig.handset->Silent());
}

TEST_F(Loader, ACommandWhoseBytesStopIsGivenUp) {
  // The frame announces 2048 bytes of data. Without a timeout the loader would take the next frame
  // as part of them.
  const Bytes frame = CommandFrame(CMD_WRITE_MULTI_PAGE, {5, 0, 1, 2048, 2048, 0, 0});
  rig.Feed(frame);
  rig.Feed(Bytes(100, 0));  // the host dies 100 bytes into the data
  rig.AdvanceMs(1500);
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'}) << "the next host's command is a command";
  // The erase is the last event, so the abandoned command is the one before it.
  EXPECT_EQ(rig.events[rig.events.size() - 2]["command"], "stalled");
  // The same must hold when the bytes stop inside the frame, here after 30 of 64.
  rig.Feed(Bytes(frame.begin(), frame.begin() + 30));
  rig.AdvanceMs(1500);
  EXPECT_EQ(Exchange(CMD_ERASE_BLOCK, {5}), Bytes{'O'});
}

TEST_F(Loader, FlashTimingsDelayTheAnswers) {
  // The values are microseconds for programming a page, erasing a block and reading a page, in
  // that order. The expected times below are in nanoseconds: reading 64 pages takes 64 x 25 x 1000
  // = 1600000, or 1.6 ms.
  rig.handset->Flash().timings = {200, 3000, 25};
  struct Case {
    uint16_t code;
    std::vector<uint32_t> params;
    Bytes data;
    Nanos busy;
  } cases[] = {
      {CMD_ERASE_BLOCK, {5}, {}, 3000 * 1000},
      {CMD_WRITE_MULTI_PAGE, {5, 0, 2, 2048, 4096, 0, HostCrc(Bytes(4096, 0))}, Bytes(4096, 0), 2 * 200 * 1000},
      {CMD_READ_BLOCK, {5, 64, 2048}, {}, 64 * 25 * 1000},
      {CMD_READ_PAGE, {5, 0, 2048}, {}, 25 * 1000},
  };
  for (const Case& c : cases) {
    Bytes all = CommandFrame(c.code, c.params);
    all.insert(all.end(), c.data.begin(), c.data.end());
    rig.Feed(all);
    // Asked before the clock moves, so the answer must be due exactly the busy time from now. The
    // 10 ms that follow exceed the longest case, 3 ms, and Take clears the output for the next
    // one.
    EXPECT_EQ(rig.NextReady(), rig.now + c.busy) << c.code;
    rig.AdvanceMs(10);
    rig.Take();
  }
}

TEST(RequestKind, Parses) {
  RequestKind k;
  // A single letter in either case names a boot ROM step, a number is a loader command code, and a
  // command name works with or without its CMD_ prefix.
  ASSERT_TRUE(ParseRequestKind("l", k));
  EXPECT_TRUE(k.rom);
  EXPECT_EQ(k.code, uint32_t{'L'});
  ASSERT_TRUE(ParseRequestKind("11", k));
  EXPECT_EQ(k, (RequestKind{false, 11}));
  ASSERT_TRUE(ParseRequestKind("READ_PAGE", k));
  EXPECT_EQ(k, (RequestKind{false, 13}));
  EXPECT_FALSE(ParseRequestKind("CMD_NOTHING", k));
  EXPECT_FALSE(ParseRequestKind("", k));
}

}  // namespace
}  // namespace tarnoset::sim
