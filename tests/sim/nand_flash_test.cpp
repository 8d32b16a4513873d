#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "sim/nand_flash.h"
#include "support/temp_dir.h"

namespace tarnoset::sim {
namespace {

// Both lookups are dereferenced during static initialisation, so these ids must be in the built-in
// table before any test can start.
const ChipModel kLarge = *FindBuiltInChip(0xEC, 0xA1);  // 1024 x 64 pages of 2048 + 64
const ChipModel kSmall = *FindBuiltInChip(0x20, 0x35);  // 2048 x 32 pages of 512 + 16

// The check is EXPECT because gtest's ASSERT works only in functions that return void. The image
// moves into the flash, so each call gives a test its own independent chip.
NandFlash MakeFlash(const ChipModel& chip = kLarge, std::vector<uint32_t> bad = {}) {
  std::string error;
  auto image = FlashImage::CreateInMemory(chip, bad, error);
  EXPECT_TRUE(image) << error;
  return NandFlash(std::move(image));
}

// Reads data and spare together: on kLarge the result is 2112 bytes, with the spare from index
// 2048 on.
std::vector<uint8_t> Page(const NandFlash& flash, uint64_t row) {
  std::vector<uint8_t> out(flash.Geometry().RawPageSize());
  EXPECT_EQ(flash.ReadPage(row, out.data(), out.size()), FlashResult::kOk);
  return out;
}

TEST(NandFlash, ErasedPagesReadAllOnes) {
  NandFlash flash = MakeFlash();
  // The first page, the last page of block 0 and the last page of the chip, row 65535. Row 65536
  // is then the first one out of range.
  for (uint64_t row : {0ull, 63ull, 64ull * 1023 + 63}) {
    const std::vector<uint8_t> p = Page(flash, row);
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0xFF; })) << row;
  }
  std::vector<uint8_t> out(1);
  EXPECT_EQ(flash.ReadPage(64ull * 1024, out.data(), 1), FlashResult::kOutOfRange);
}

// Programming only clears bits: a second program of the same page ANDs.
TEST(NandFlash, ProgrammingAndsBitsIntoThePage) {
  struct Case {
    uint8_t first, second, expected;
  } cases[] = {{0xF0, 0x0F, 0x00}, {0xAA, 0xFF, 0xAA}, {0xFF, 0x5A, 0x5A}, {0x00, 0xFF, 0x00}};
  for (const Case& c : cases) {
    // A fresh chip for each case, since bits cleared by the case before would still be 0 in row
    // 70.
    NandFlash flash = MakeFlash();
    std::vector<uint8_t> a(2048, c.first), b(2048, c.second);
    ASSERT_EQ(flash.ProgramPages(70, 1, 2048, a.data(), nullptr), FlashResult::kOk);
    ASSERT_EQ(flash.ProgramPages(70, 1, 2048, b.data(), nullptr), FlashResult::kOk);
    const std::vector<uint8_t> p = Page(flash, 70);
    EXPECT_EQ(p[0], c.expected);
    EXPECT_EQ(p[2047], c.expected);
    EXPECT_EQ(p[2048], 0xFF) << "a data-only unit leaves the spare alone";
  }
}

TEST(NandFlash, RawUnitsProgramSpareAndRowsRunIntoTheNextBlock) {
  NandFlash flash = MakeFlash();
  std::vector<uint8_t> raw(2 * 2112);
  // The bytes repeat every 256, and 2112 is 8 x 256 + 64, so the second page starts with 0x40
  // where the first starts with 0x00. Swapped or repeated pages would therefore show.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  // Page 63 of block 2 and page 0 of block 3.
  ASSERT_EQ(flash.ProgramPages(2 * 64 + 63, 2, 2112, raw.data(), nullptr), FlashResult::kOk);
  EXPECT_EQ(Page(flash, 2 * 64 + 63), std::vector<uint8_t>(raw.begin(), raw.begin() + 2112));
  EXPECT_EQ(Page(flash, 3 * 64), std::vector<uint8_t>(raw.begin() + 2112, raw.end()));
  EXPECT_EQ(flash.ProgramPages(0, 1, 2000, raw.data(), nullptr), FlashResult::kOutOfRange) << "unit not P or P+S";
  // Starts on the last row, 65535, so the second page would fall off the chip.
  EXPECT_EQ(flash.ProgramPages(64ull * 1024 - 1, 2, 2048, raw.data(), nullptr), FlashResult::kOutOfRange);
}

TEST(NandFlash, EraseSetsOnlyItsBlockBackToOnes) {
  NandFlash flash = MakeFlash();
  // Zeros go to rows 319 and 320, the two sides of the boundary between blocks 4 and 5. Erasing
  // block 4 must restore the first and leave the second.
  std::vector<uint8_t> zeros(2 * 2112, 0);
  ASSERT_EQ(flash.ProgramPages(4 * 64 + 63, 2, 2112, zeros.data(), nullptr), FlashResult::kOk);
  ASSERT_EQ(flash.EraseBlock(4), FlashResult::kOk);
  EXPECT_EQ(Page(flash, 4 * 64 + 63), std::vector<uint8_t>(2112, 0xFF));
  EXPECT_EQ(Page(flash, 5 * 64), std::vector<uint8_t>(2112, 0x00));
  EXPECT_FALSE(flash.Image().BlockHoldsData(4));
  EXPECT_EQ(flash.EraseBlock(1024), FlashResult::kOutOfRange);
}

TEST(NandFlash, FactoryBadBlocksShowInTheIbtAndFailEraseAndProgram) {
  NandFlash flash = MakeFlash(kLarge, {0, 9, 1023});
  // The table has one bit per block, lowest bit first, and 1 means good. Block 9 is bit 1 of byte
  // 1, which gives 0xFF - 0x02 = 0xFD. The 1024 blocks fill 128 bytes and the rest of the 2048
  // stays 0.
  const std::array<uint8_t, 2048> ibt = flash.Ibt();
  EXPECT_EQ(ibt[0], 0xFE);  // block 0 bad
  EXPECT_EQ(ibt[1], 0xFD);  // block 9 bad
  EXPECT_EQ(ibt[2], 0xFF);
  EXPECT_EQ(ibt[127], 0x7F);  // block 1023 bad
  EXPECT_EQ(ibt[128], 0x00);  // no blocks beyond the chip
  std::vector<uint8_t> data(2048, 0);
  EXPECT_EQ(flash.EraseBlock(9), FlashResult::kBadBlock);
  EXPECT_EQ(flash.ProgramPages(9 * 64, 1, 2048, data.data(), nullptr), FlashResult::kBadBlock);
  // A program reaching from a good block into a bad one programs nothing.
  std::vector<uint8_t> two(2 * 2048, 0);
  // Rows 575 and 576: the last page of good block 8 and the first of bad block 9. Bad blocks have
  // to be found before the first page is written, or row 575 would no longer read 0xFF.
  EXPECT_EQ(flash.ProgramPages(8 * 64 + 63, 2, 2048, two.data(), nullptr), FlashResult::kBadBlock);
  EXPECT_EQ(Page(flash, 8 * 64 + 63)[0], 0xFF);
}

// Makers mark a factory bad block in the spare of its first two pages:
// byte 0 on large pages, byte 5 on 512-byte pages.
TEST(NandFlash, FactoryBadBlocksCarryTheMakersMark) {
  // Page() returns the spare behind the data, so the mark is at index 2048 on the large chip and
  // at 512 + 5 = 517 on the small one. Page 2 shows that the marking stops after two pages.
  NandFlash large = MakeFlash(kLarge, {3});
  EXPECT_EQ(Page(large, 3 * 64)[2048], 0x00);
  EXPECT_EQ(Page(large, 3 * 64 + 1)[2048], 0x00);
  EXPECT_EQ(Page(large, 3 * 64 + 2)[2048], 0xFF);
  NandFlash small = MakeFlash(kSmall, {3});
  EXPECT_EQ(Page(small, 3 * 32)[512 + 5], 0x00);
  EXPECT_EQ(Page(small, 3 * 32)[512], 0xFF);
}

TEST(NandFlash, InjectedFaults) {
  NandFlash flash = MakeFlash();
  std::vector<uint8_t> data(2048, 0x12);
  flash.FailEraseOf(20);
  EXPECT_EQ(flash.EraseBlock(20), FlashResult::kFault);
  EXPECT_EQ(flash.EraseBlock(20), FlashResult::kFault) << "an erase fault stays";
  EXPECT_EQ(flash.EraseBlock(21), FlashResult::kOk);

  flash.FailProgramOf(30, 2);
  EXPECT_EQ(flash.ProgramPages(30 * 64, 1, 2048, data.data(), nullptr), FlashResult::kFault);
  EXPECT_EQ(Page(flash, 30 * 64)[0], 0xFF) << "a failed program leaves the page as it was";
  EXPECT_EQ(flash.ProgramPages(30 * 64 + 5, 1, 2048, data.data(), nullptr), FlashResult::kFault);
  EXPECT_EQ(flash.ProgramPages(30 * 64, 1, 2048, data.data(), nullptr), FlashResult::kOk);
  EXPECT_EQ(Page(flash, 30 * 64)[0], 0x12);

  // A weak cell loses the first set bit of its block's first page, for
  // good or for the next K programs of that page only.
  flash.WeakCellIn(40);
  flash.WeakCellIn(41, 2);
  for (int program = 1; program <= 3; ++program) {
    for (uint32_t b : {40u, 41u}) {
      ASSERT_EQ(flash.EraseBlock(b), FlashResult::kOk);
      ASSERT_EQ(flash.ProgramPages(b * 64, 2, 2048, std::vector<uint8_t>(4096, 0x12).data(), nullptr),
                FlashResult::kOk);
      const bool lost = b == 40 || program <= 2;
      EXPECT_EQ(Page(flash, b * 64)[0], lost ? 0x10 : 0x12) << b << ", program " << program;
      EXPECT_EQ(Page(flash, b * 64 + 1)[0], 0x12) << "only the first page";
    }
  }
  flash.FailEraseOf(22);
  flash.ClearFaults();
  EXPECT_EQ(flash.EraseBlock(22), FlashResult::kOk);
}

TEST(FlashImage, FileKeepsTheFlashForTheNextProcess) {
  test::TempDir dir;
  const std::string path = dir.File("f.img");
  std::string error;
  std::vector<uint8_t> raw(2112);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
  {
    // The inner scope destroys the first flash, and with it the writer's hold on the file, before
    // the file is opened for writing again below.
    auto image = FlashImage::CreateFile(path, kLarge, {11}, error);
    ASSERT_TRUE(image) << error;
    NandFlash flash(std::move(image));
    ASSERT_EQ(flash.ProgramPages(100 * 64 + 2, 1, 2112, raw.data(), nullptr), FlashResult::kOk);
    // Block 101 is programmed and then erased, so the reopened file must show the erase and not
    // the older data.
    ASSERT_EQ(flash.ProgramPages(101 * 64, 1, 2112, raw.data(), nullptr), FlashResult::kOk);
    ASSERT_EQ(flash.EraseBlock(101), FlashResult::kOk);
    ASSERT_TRUE(flash.Flush(error)) << error;
  }
  auto image = FlashImage::OpenFile(path, true, error);
  ASSERT_TRUE(image) << error;
  NandFlash flash(std::move(image));
  EXPECT_EQ(flash.Id(), kLarge.id);
  EXPECT_EQ(flash.Geometry(), kLarge.geometry);
  EXPECT_EQ(flash.Image().FactoryBadBlocks(), std::vector<uint32_t>{11});
  EXPECT_EQ(Page(flash, 100 * 64 + 2), raw);
  // A page never programmed in a block that does hold data must still read as ones after
  // reopening.
  EXPECT_EQ(Page(flash, 100 * 64 + 3), std::vector<uint8_t>(2112, 0xFF));
  EXPECT_EQ(Page(flash, 101 * 64), std::vector<uint8_t>(2112, 0xFF));
}

TEST(FlashImage, ABigChipCostsLittleUntilWritten) {
  test::TempDir dir;
  const std::string path = dir.File("big.img");
  std::string error;
  const ChipModel big = *FindBuiltInChip(0xEC, 0xAA);  // 2048 x 128 KiB: 270 MiB raw
  auto image = FlashImage::CreateFile(path, big, {}, error);
  ASSERT_TRUE(image) << error;
  NandFlash flash(std::move(image));
  std::vector<uint8_t> data(2048, 0);
  ASSERT_EQ(flash.ProgramPages(5 * 64, 1, 2048, data.data(), nullptr), FlashResult::kOk);
  // The apparent size counts two areas of 4096 bytes ahead of the full raw contents. Disk use is
  // measured separately: st_blocks is in units of 512 bytes, and the bound is 4 MiB against one
  // raw block of 64 x 2112 = 135168 bytes.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4096 + 4096 + big.geometry.RawBytes());
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{4} << 20) << "only the written block takes disk space";
}

// The image file cannot grow (here a file size limit; a full disk fails the
// same write): the program fails, the block stays erased, the flash goes on.
TEST(FlashImage, AnImageThatCannotGrowFailsTheProgramCleanly) {
  test::TempDir dir;
  std::string error;
  auto image = FlashImage::CreateFile(dir.File("f.img"), kLarge, {}, error);
  ASSERT_TRUE(image) << error;
  NandFlash flash(std::move(image));
  std::vector<uint8_t> data(2048, 0);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignoring it makes the
  // write fail with an error that the flash can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, to 1 MiB, so the old value can be put back without privileges.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const FlashResult r = flash.ProgramPages(500 * 64, 1, 2048, data.data(), &error);
  // Limit and signal handler belong to the whole process, so both are restored before the checks
  // and before the second program, which needs room to grow the file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r, FlashResult::kStorage);
  EXPECT_NE(error.find("cannot store block 500"), std::string::npos) << error;
  EXPECT_FALSE(flash.Image().BlockHoldsData(500));
  EXPECT_EQ(Page(flash, 500 * 64)[0], 0xFF);
  EXPECT_EQ(flash.ProgramPages(500 * 64, 1, 2048, data.data(), &error), FlashResult::kOk);
}

TEST(FlashImage, RefusesWhatIsNotAnIntactImage) {
  test::TempDir dir;
  std::string error;
  dir.Write("text.img", "hello, this is not a flash image at all");
  EXPECT_FALSE(FlashImage::OpenFile(dir.File("text.img"), false, error));
  EXPECT_NE(error.find("not a handset-sim flash image"), std::string::npos) << error;
  EXPECT_EQ(dir.Read("text.img"), "hello, this is not a flash image at all") << "a refused file is left alone";

  EXPECT_FALSE(FlashImage::OpenFile(dir.File("missing.img"), true, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);

  const std::string good = dir.File("good.img");
  // The created image is a temporary that is gone after this statement, so the next refusal comes
  // from the file existing and not from an open writer.
  ASSERT_TRUE(FlashImage::CreateFile(good, kSmall, {}, error)) << error;
  EXPECT_FALSE(FlashImage::CreateFile(good, kSmall, {}, error)) << "an existing file is never overwritten";
  {
    // The holder stays open as a writer throughout this scope: a second writer is refused while a
    // reader gets in.
    auto holder = FlashImage::OpenFile(good, true, error);
    ASSERT_TRUE(holder) << error;
    EXPECT_FALSE(FlashImage::OpenFile(good, true, error)) << "one writer at a time";
    EXPECT_NE(error.find("in use"), std::string::npos);
    EXPECT_TRUE(FlashImage::OpenFile(good, false, error)) << "readers need no lock: " << error;
  }
  // 8192 bytes keep the two leading areas of 4096 and cut off all block contents.
  ASSERT_EQ(truncate(good.c_str(), 8192), 0);
  EXPECT_FALSE(FlashImage::OpenFile(good, false, error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;

  const std::string damaged = dir.File("damaged.img");
  ASSERT_TRUE(FlashImage::CreateFile(damaged, kSmall, {}, error)) << error;
  const int fd = open(damaged.c_str(), O_WRONLY);
  const uint8_t seven = 7;
  // Offset 4096 + 12 lies in the state table, which starts after the first 4096 bytes. One byte
  // with the value 7 is enough to have the file refused.
  ASSERT_EQ(pwrite(fd, &seven, 1, 4096 + 12), 1);
  close(fd);
  EXPECT_FALSE(FlashImage::OpenFile(damaged, false, error));
  EXPECT_NE(error.find("state table"), std::string::npos) << error;
}

TEST(FlashImage, BadBlocksMustBeOnTheChip) {
  std::string error;
  // Blocks count from 0, so 1024 is the first number past the end of this chip.
  EXPECT_FALSE(FlashImage::CreateInMemory(kLarge, {1024}, error));
  EXPECT_NE(error.find("1024"), std::string::npos);
}

TEST(NandGeometry, ParsesAndChecksCustomGeometries) {
  // The fields are blocks, block size, page size and spare size, and K multiplies by 1024, so 128K
  // becomes 131072. A spare of 0 is accepted but a page of 0 is not. The block limit of 16384 is
  // the 2048 bytes of the IBT x 8 bits.
  struct Case {
    const char* text;
    bool ok;
    NandGeometry expected;
  } cases[] = {
      {"1024,128K,2048,64", true, {1024, 131072, 2048, 64}},
      {"4096,16384,512,16", true, {4096, 16384, 512, 16}},
      {"16384,16K,512,0", true, {16384, 16384, 512, 0}},
      {"16385,16K,512,16", false, {}},  // more blocks than an IBT describes
      {"1024,1000,512,16", false, {}},  // not whole pages
      {"1024,16K,0,16", false, {}},
      {"1024,16K,512", false, {}},
      {"1024,16K,512,x", false, {}},
      {"1024,16K,512,-1", false, {}},
      {"0,16K,512,16", false, {}},
  };
  for (const Case& c : cases) {
    NandGeometry g;
    std::string error;
    EXPECT_EQ(ParseGeometry(c.text, g, error), c.ok) << c.text << " " << error;
    if (c.ok) {
      EXPECT_EQ(g, c.expected) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(NandGeometry, BuiltInChipsAndIdBytes) {
  struct Case {
    uint8_t maker, device;
    uint32_t blocks, blockSize, page, spare;
  } cases[] = {{0xEC, 0xA1, 1024, 131072, 2048, 64}, {0xEC, 0xAA, 2048, 131072, 2048, 64},
               {0x20, 0xA1, 1024, 131072, 2048, 64}, {0x20, 0xAA, 2048, 131072, 2048, 64},
               {0x20, 0x35, 2048, 16384, 512, 16},   {0x20, 0x36, 4096, 16384, 512, 16}};
  for (const Case& c : cases) {
    const auto chip = FindBuiltInChip(c.maker, c.device);
    ASSERT_TRUE(chip) << int(c.maker) << "," << int(c.device);
    EXPECT_EQ(chip->geometry, (NandGeometry{c.blocks, c.blockSize, c.page, c.spare}));
  }
  EXPECT_FALSE(FindBuiltInChip(0xEC, 0x76));

  // Starts from recognisable values to show that two parsed bytes leave the last two alone:
  // "ec,A1" gives EC, A1, 3, 4 and a count of 2.
  ChipId id{1, 2, 3, 4};
  size_t count = 0;
  std::string error;
  EXPECT_TRUE(ParseIdBytes("ec,A1", id, &count, error));
  EXPECT_EQ(id, (ChipId{0xEC, 0xA1, 3, 4}));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(ParseIdBytes("AD,76,5A,3F", id, &count, error));
  EXPECT_EQ(id, (ChipId{0xAD, 0x76, 0x5A, 0x3F}));
  // Refused in turn: one byte, three bytes, a digit that is not hex, a field of three digits and
  // an empty field. Two or four bytes are accepted above.
  for (const char* bad : {"EC", "EC,A1,00", "EC,G1", "EC,1A1", "EC,,00,00"}) {
    EXPECT_FALSE(ParseIdBytes(bad, id, &count, error)) << bad;
  }
}

}  // namespace
}  // namespace tarnoset::sim
