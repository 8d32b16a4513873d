// handset-sim's command line: refusals with a clear message, the options
// that reach the handset, the link, and inspect.

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "sim/host_client.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// An image file of the given chip, made by a handset-sim that is started
// and stopped.
std::string MakeImage(const TempDir& dir, const std::string& name, const std::string& chip) {
  // The path is returned after the process has gone, so a caller gets an image file that no
  // running handset-sim holds.
  const std::string path = dir.File(name);
  HandsetSimProcess sim({"serial", "--chip", chip, "--image", path});
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(sim.Started()) << sim.Error();
  return path;
}

// Stores v lowest byte first, so 0x01234567 lands as 67 45 23 01. There is no bounds check: off +
// 4 must not exceed the size of b.
void Put32(Bytes& b, size_t off, uint32_t v) {
  for (int s = 0; s < 4; ++s) b[off + s] = static_cast<uint8_t>(v >> (8 * s));
}

TEST(HandsetSimCli, RefusesBadOptionsWithAClearMessage) {
  TempDir dir;
  dir.Write("notes.txt", "not an image");
  dir.Write("plain", "a user's file");
  const std::string image = MakeImage(dir, "ec.img", "EC,A1");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"serial", "--chip", "EC,76"}, 1, "no built-in chip EC,76"},
      {{"serial", "--chip", "EC"}, 1, "two or four hex bytes"},
      {{"serial", "--geometry", "1024,1000,512,16"}, 1, "whole number of pages"},
      {{"serial", "--chip", "EC,A1", "--geometry", "1024,16K,512,16"}, 1, "exclude each other"},
      {{"serial", "--bad", "5,x"}, 1, "not a number or range: 'x'"},
      {{"serial", "--bad", "1024"}, 1, "bad block 1024 is not on a chip of 1024 blocks"},
      {{"serial", "--drop", "L"}, 2, "--drop takes KIND:N"},
      {{"serial", "--drop", "CMD_NOTHING:1"}, 2, "--drop takes KIND:N"},
      {{"serial", "--fail-program", "5"}, 2, "--fail-program takes BLOCK:TIMES"},
      {{"serial", "--weak-cell", "0:0"}, 2, "--weak-cell takes blocks, ranges or BLOCK:TIMES"},
      {{"serial", "--weak-cell", "0:x"}, 2, "--weak-cell takes blocks, ranges or BLOCK:TIMES"},
      {{"serial", "--image", dir.File("notes.txt")}, 1, "is not a handset-sim flash image"},
      {{"serial", "--image", image, "--chip", "20,35"}, 1, "another geometry or ID"},
      {{"serial", "--image", image, "--bad", "3"}, 1, "other factory bad blocks"},
      {{"serial", "--link", dir.File("plain")}, 1, "exists and is not a symbolic link"},
      {{"serial", "--image", dir.path() + "no/such/folder/f.img"}, 1, "cannot create image file"},
      {{"serial", "--burst", "3"}, 2, "--burst requires --pace"},
      {{"serial", "--pace", "--burst", "0"}, 2, "--burst"},
      {{"serial", "--nonsense"}, 2, "nonsense"},
      {{"inspect"}, 2, "--image"},
      {{"inspect", "--image", image, "--block", "1024"}, 2, "block 1024 is not on a chip"},
      {{"inspect", "--image", dir.File("missing.img")}, 1, "cannot open image file"},
      {{"program", "--image", image, "--block", "3", "--file", dir.File("missing")}, 1, "missing"},
  };
  for (const Case& c : cases) {
    const CommandResult r = RunHandsetSim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    if (c.args[0] == "serial") {
      EXPECT_TRUE(r.out.empty()) << "no pty path after a refusal";
    }
  }
  EXPECT_EQ(dir.Read("notes.txt"), "not an image");
  EXPECT_EQ(dir.Read("plain"), "a user's file");
}

// The help text must go to standard output with status 0. The fragments are values and options a
// user can look up nowhere else on the command line, so dropping one from the help breaks this
// test.
TEST(HandsetSimCli, HelpDocumentsTheHandsetsOwnChoices) {
  const CommandResult r = RunHandsetSim({"serial", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"\"TN100\"", "\"TNSROM 1.00\"", "0xE0 unknown command", "--corrupt-read-crc", "20,36"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST(HandsetSimCli, LinkPointsAtThePtyWhileItRuns) {
  TempDir dir;
  const std::string link = dir.File("ttyHANDSET");
  std::filesystem::create_symlink("/nonexistent", link);  // a stale link is replaced
  {
    // The inner block ends the process before the last check, which needs the link to be gone once
    // handset-sim has stopped.
    HandsetSimProcess sim({"serial", "--link", link});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    // read_symlink gives the stored target itself, so this compares the link with the very path
    // that handset-sim printed.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.PtyPath());
    HostPort port(link);
    EXPECT_TRUE(port.ConnectBootRom(5000));
  }
  // is_symlink looks at the link and not at its target. A check with exists would also pass for a
  // link left behind that points at a vanished pty.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// No host opens the pty here and no signal is sent, so the idle time alone has to bring the
// process to an exit with status 0.
TEST(HandsetSimCli, EndsByItselfAfterTheIdleTime) {
  HandsetSimProcess sim({"serial", "--idle-exit", "1"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  EXPECT_EQ(sim.Wait(10000), 0);
}

// Each fault option reaches the handset: the exchange it spoils.
TEST(HandsetSimCli, FaultOptionsReachTheHandset) {
  struct Case {
    std::vector<std::string> args;
    // A failed ASSERT inside a check leaves that lambda only, and the loop goes on with the next
    // fault option.
    std::function<void(HostPort&)> check;
  } cases[] = {
      {{"--no-echo"}, [](HostPort& p) { EXPECT_FALSE(p.ConnectBootRom(1500)); }},
      {{"--noise", "20"},
       [](HostPort& p) {
         // Twenty bytes of noise come first, so the 21st byte must be the boot ROM's announcement
         // 0x81.
         const Bytes got = p.ReadUpTo(21, 2000);
         ASSERT_EQ(got.size(), 21u);
         EXPECT_EQ(got.back(), 0x81);
       }},
      {{"--drop", "L:2"},
       [](HostPort& p) {
         // PrepareBootRom is left out on purpose of the count: it sends an 'L' of its own, which
         // would make the image's first load the second one.
         ASSERT_TRUE(p.ConnectBootRom(5000));
         int loads = 0;
         // 1024 bytes take four loads of 256. The first gets its 'O', the second gets no answer,
         // and loads is raised only after an 'O', so it stays at 1.
         EXPECT_FALSE(p.SendRamLoader(Bytes(1024, 1), &loads));
         EXPECT_EQ(loads, 1);
       }},
      {{"--fail-erase", "3-4", "--drop", "CMD_READ_NAND_ID:1"},
       [](HostPort& p) {
         int loads = 0;
         ASSERT_TRUE(p.ConnectBootRom(5000) && p.SendRamLoader(Bytes(64, 1), &loads));
         // Code 5 reads the chip ID. Its first use is dropped, so the command is written but no
         // frame follows.
         ASSERT_TRUE(p.Send(5, {}));
         EXPECT_FALSE(p.ReadResponse(500).arrived);
         // Block 4 is the last of the range 3-4 and fails without an 'O'. Block 5, the next one,
         // erases, which shows that the range includes its end and nothing beyond.
         p.Send(10, {4});
         EXPECT_FALSE(p.WaitForByte('O', 500));
         p.Send(10, {5});
         EXPECT_TRUE(p.WaitForByte('O', 1000));
       }},
      {{"--fail-program", "6:1", "--corrupt-read-crc", "2", "--unplug-after", "4"},
       [](HostPort& p) {
         int loads = 0;
         ASSERT_TRUE(p.ConnectBootRom(5000) && p.SendRamLoader(Bytes(64, 1), &loads));
         const Bytes data(2048, 0x3C);
         // The first of the four commands that --unplug-after allows. It programs one 2048-byte
         // page in block 6, whose single failure is used up here and is reported as status 1.
         p.Send(8, {6, 0, 1, 2048, 2048, 0, HostCrc(data)}, data);
         EXPECT_EQ(p.ReadResponse().status, 1u);
         // A page read sends its frame before the data, so the response is taken first and the 16
         // bytes after it. Swapping the two reads would mix frame and data.
         p.Send(13, {6, 0, 16});
         Response first = p.ReadResponse();
         Bytes d;
         ASSERT_TRUE(p.ReadExact(d, 16, 1000));
         EXPECT_EQ(first.crc, HostCrc(d));
         // The same read again. It is the second one, so its CRC must not fit the data, while the
         // first one's did.
         p.Send(13, {6, 0, 16});
         Response second = p.ReadResponse();
         ASSERT_TRUE(p.ReadExact(d, 16, 1000));
         EXPECT_NE(second.crc, HostCrc(d));
         // The program, the two reads and this ID command make four, so this one is still answered
         // and the fifth below is not.
         p.Send(5, {});
         EXPECT_TRUE(p.ReadResponse().arrived) << "the fourth command is answered";
         p.Send(5, {});
         EXPECT_FALSE(p.ReadResponse(500).arrived) << "then the handset is gone";
       }},
      {{"--no-crc", "--chip", "20,36"},
       [](HostPort& p) {
         int loads = 0;
         ASSERT_TRUE(p.ConnectBootRom(5000) && p.SendRamLoader(Bytes(64, 1), &loads));
         p.Send(5, {});
         const Response id = p.ReadResponse();
         EXPECT_EQ(id.r[1], 0x36u);
         // Block 1, 32 pages of 512 bytes. A block read sends its data first and the frame last,
         // the other way round from a page read.
         p.Send(11, {1, 32, 512});
         Bytes d;
         ASSERT_TRUE(p.ReadExact(d, 32 * 512, 2000));
         // 0xFFFFFFFF is what HostCrc gives for no bytes at all: crc32 returns 0 and the
         // complement sets every bit.
         EXPECT_EQ(p.ReadResponse().crc, 0xFFFFFFFFu);
       }},
  };
  // Every case gets its own process, so counters such as "the second read" start afresh. The port
  // is declared after the process and is therefore closed before it ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    HandsetSimProcess sim(c.args);
    ASSERT_TRUE(sim.Started()) << sim.Error();
    HostPort port(sim.PtyPath());
    c.check(port);
  }
}

TEST(HandsetSimCli, InspectDecodesBlockZeroTablesAndDumpsBlocks) {
  TempDir dir;
  const std::string image = MakeImage(dir, "f.img", "EC,A1");
  // A version 3 boot block with two partitions and a first block counter.
  Bytes v3(0x4000, 0xFF);
  Put32(v3, 0x20, 0x01234567);
  v3[0xFE] = 3;
  const char* names[] = {"kernel", "rootfs"};
  for (uint32_t k = 0; k < 2; ++k) {
    const size_t e = 0x5E8 - 24 * k;
    Put32(v3, e, 0x20000 * (k + 1));
    Put32(v3, e + 4, 0x100000);
    Put32(v3, e + 8, 0);
    Put32(v3, e + 12, 0x10 + k);
    std::fill(v3.begin() + e + 16, v3.begin() + e + 24, 0);
    std::copy(names[k], names[k] + 6, v3.begin() + e + 16);
  }
  Put32(v3, 0x5E8 - 48, 0);  // end mark
  Put32(v3, 0x3FBC, 2);
  dir.Write("boot.bin", std::string(v3.begin(), v3.end()));
  CommandResult r = RunHandsetSim({"program", "--image", image, "--block", "0", "--file", dir.File("boot.bin")});
  ASSERT_EQ(r.status, 0) << r.err;

  r = RunHandsetSim({"inspect", "--image", image, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json table = nlohmann::json::parse(r.out)["partition_table"];
  EXPECT_EQ(table["magic_ok"], true);
  EXPECT_EQ(table["layout"], "v3");
  EXPECT_EQ(table["first_block_counter"], 2);
  ASSERT_EQ(table["v3"].size(), 2u);
  EXPECT_EQ(table["v3"][1]["name"], "rootfs");
  EXPECT_EQ(table["v3"][1]["offset"], "0x00040000");
  EXPECT_EQ(table["v3"][0]["id"], "0x00000010");
  // Only the table of the block's own version: the other layout's offsets
  // hold other bytes.
  EXPECT_FALSE(table.contains("v2")) << table.dump();
  r = RunHandsetSim({"inspect", "--image", image});
  EXPECT_NE(r.out.find("  v3 table: 2 entries\n    #0 name 'kernel'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#1 name 'rootfs' offset 0x00040000 size 0x00100000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("v2 table"), std::string::npos) << r.out;

  // A version 2 block: 64-byte entries from 0x7C0 down, name at 28.
  Bytes v2(0x4000, 0xFF);
  Put32(v2, 0x20, 0x01234576);
  v2[0xFE] = 2;
  Put32(v2, 0x7C0, 0x20000);
  Put32(v2, 0x7C4, 0x40000);
  Put32(v2, 0x7C8, 0x1234);
  std::fill(v2.begin() + 0x7C0 + 28, v2.begin() + 0x7C0 + 36, 0);
  std::copy(names[0], names[0] + 6, v2.begin() + 0x7C0 + 28);
  Put32(v2, 0x780, 0);
  dir.Write("boot2.bin", std::string(v2.begin(), v2.end()));
  ASSERT_EQ(RunHandsetSim({"program", "--image", image, "--block", "0", "--file", dir.File("boot2.bin")}).status, 0);
  r = RunHandsetSim({"inspect", "--image", image, "--json"});
  table = nlohmann::json::parse(r.out)["partition_table"];
  EXPECT_EQ(table["layout"], "v2");
  ASSERT_EQ(table["v2"].size(), 1u);
  EXPECT_EQ(table["v2"][0]["name"], "kernel");
  EXPECT_EQ(table["v2"][0]["content_size"], "0x00001234");
  EXPECT_FALSE(table.contains("v3")) << table.dump();
  r = RunHandsetSim({"inspect", "--image", image});
  EXPECT_NE(r.out.find("  v2 table: 1 entries\n    #0 name 'kernel' offset 0x00020000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("v3 table"), std::string::npos) << r.out;

  // Raw and data-only dumps of a block, byte for byte.
  Bytes raw(64 * 2112);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i % 251);
  dir.Write("raw.bin", std::string(raw.begin(), raw.end()));
  ASSERT_EQ(RunHandsetSim({"program", "--image", image, "--block", "9", "--raw", "--file", dir.File("raw.bin")}).status,
            0);
  ASSERT_EQ(RunHandsetSim({"inspect", "--image", image, "--raw-block", "9", "--out", dir.File("out.bin")}).status, 0);
  EXPECT_EQ(dir.Read("out.bin"), dir.Read("raw.bin"));
  r = RunHandsetSim({"inspect", "--image", image, "--data-block", "9"});
  ASSERT_EQ(r.out.size(), 131072u);
  EXPECT_EQ(r.out.substr(2048, 2048), dir.Read("raw.bin").substr(2112, 2048));
  r = RunHandsetSim({"inspect", "--image", image, "--block", "10", "--page", "3"});
  EXPECT_NE(r.out.find("block 10 (erased)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("page 3 data: all 0xFF (2048 bytes)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnoset::test
