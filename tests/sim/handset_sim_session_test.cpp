// Whole sessions against a real handset-sim process over a real pty, driven
// by the tests' own host.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/host_client.h"
#include "sim/served_handset.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// CommandFrame puts these codes into bytes 2 and 3 of a frame, low byte first.
constexpr uint16_t kReadNandId = 5, kSetNandParam = 6, kGetIbt = 7, kWriteMultiPage = 8, kEraseBlock = 10,
                   kReadBlock = 11, kReadPage = 13, kGetManagerBlock = 20, kSetBaudRate = 4;

// A xorshift generator: the same n and seed give the same bytes again, so a test can rebuild the
// expected data instead of keeping it. Different seeds keep two areas from passing for each other.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // The + 1 matters for seed 0: xorshift started at zero would give nothing but zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// The record is a mark, a word, 1024 map words from offset 8 and the mark again: 8 + 4 * 1024 + 4
// = 4108 bytes. The map word of block 7 is at 36, and the closing mark is at 4104, right after the
// word of block 1023.
Bytes ManagerRecord() {
  Bytes r(4108, 0);
  auto put = [&](size_t off, uint32_t v) {
    for (int s = 0; s < 4; ++s) r[off + s] = static_cast<uint8_t>(v >> (8 * s));
  };
  put(0, 0x01020304);
  put(4, 2);
  put(8 + 4 * 7, 1002);           // block 7 replaced by 1002
  put(8 + 4 * 1002, 0xFFFFFFFA);  // in use
  put(4104, 0x01020304);
  return r;
}

// One JSON object per line. parse throws on an incomplete line, so read the file after the process
// that writes it has ended. A file that cannot be opened gives an empty list.
std::vector<nlohmann::json> ReadEvents(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) events.push_back(nlohmann::json::parse(line));
  return events;
}

// Boot ROM to running loader, as a host does it.
void BootToLoader(HostPort& port) {
  // A failed ASSERT returns from this helper only. The calling test goes on, and its own next
  // exchange then fails as well.
  ASSERT_TRUE(port.IsOpen());
  ASSERT_TRUE(port.ConnectBootRom(5000));
  ASSERT_TRUE(port.PrepareBootRom());
  int loads = 0;
  ASSERT_TRUE(port.SendRamLoader(Pattern(12904, 1), &loads));
  // 12904 bytes are 50 loads of 256 and a last one of 104.
  EXPECT_EQ(loads, 51);
}

// Reads all 64 pages with their spare, 135168 bytes, and checks the frame that follows them. Page
// p starts at p * 2112 in the result.
Bytes ReadBlockRaw(HostPort& port, uint32_t block) {
  // Drops bytes left over from an earlier exchange. Even one of them would shift all the data and
  // the frame behind it.
  port.Purge();
  EXPECT_TRUE(port.Send(kReadBlock, {block, 64, 2112}));
  Bytes data;
  EXPECT_TRUE(port.ReadExact(data, 64 * 2112, 3000));
  const Response r = port.ReadResponse();
  EXPECT_TRUE(r.arrived);
  EXPECT_EQ(r.magic, 0xAA55);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crc, HostCrc(data));
  return data;
}

TEST(HandsetSimSession, WholeSerialSessionThenASecondProcessSeesTheFlash) {
  TempDir dir;
  const std::string image = dir.File("flash.img");
  const std::string events = dir.File("events.jsonl");
  const Bytes low = Pattern(65536, 2);       // pages 0..31, data only
  const Bytes high = Pattern(32 * 2112, 3);  // pages 32..63, data and spare
  {
    // This block's process must end before the image is opened again and before the events are
    // read.
    HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--bad", "7,1010", "--image", image, "--events", events});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    HostPort port(sim.PtyPath());
    BootToLoader(port);

    ASSERT_TRUE(port.Send(kReadNandId, {}));
    Response id = port.ReadResponse();
    ASSERT_TRUE(id.arrived);
    EXPECT_EQ(id.magic, 0xAA55);
    EXPECT_EQ(id.status, 0u);
    // The answer carries one ID byte in each of its first four words.
    EXPECT_EQ((std::vector<uint32_t>{id.r[0], id.r[1], id.r[2], id.r[3]}),
              (std::vector<uint32_t>{0xEC, 0xA1, 0x00, 0x15}));

    ASSERT_TRUE(port.Send(kGetIbt, {1024}));
    const Response ibtFrame = port.ReadResponse();
    ASSERT_TRUE(ibtFrame.arrived);
    // For this command the frame comes first and the 2048-byte table after it.
    EXPECT_LE(ibtFrame.status, 20u);
    Bytes ibt;
    ASSERT_TRUE(port.ReadExact(ibt, 2048, 3000));
    // One bit for each block, lowest bit first, set for a good one. Block 7 is bit 7 of byte 0,
    // and block 1010 is bit 2 of byte 126.
    auto good = [&](uint32_t b) { return (ibt[b / 8] >> (b % 8)) & 1; };
    EXPECT_EQ(good(0), 1);
    EXPECT_EQ(good(7), 0);
    EXPECT_EQ(good(8), 1);
    EXPECT_EQ(good(1010), 0);
    EXPECT_EQ(good(1023), 1);
    // Block 1024 is the first one beyond the chip, and its bit must not claim a good block.
    EXPECT_EQ(good(1024), 0);

    ASSERT_TRUE(port.Send(kSetNandParam, {1024, 131072, 2048, 64, 0, 0}));
    // This command, like the erase, is acknowledged with a single 'O' and not with a frame.
    EXPECT_TRUE(port.WaitForByte('O', 1000));

    port.Purge();
    // Asked before any record is written; the same request further down must find one. Status 0xFF
    // stands for "none" here.
    ASSERT_TRUE(port.Send(kGetManagerBlock, {1002, 1024}));
    const Response none = port.ReadResponse();
    ASSERT_TRUE(none.arrived);
    EXPECT_EQ(none.status, 0xFFu);
    EXPECT_TRUE(port.ReadUpTo(1, 300).empty()) << "no record bytes follow an absent manager block";

    ASSERT_TRUE(port.Send(kEraseBlock, {5}));
    EXPECT_TRUE(port.WaitForByte('O', 1000));
    port.Purge();
    // Block, first page, number of pages, bytes for each page, total bytes, a zero and the CRC of
    // the data. The data follows the frame directly.
    ASSERT_TRUE(port.Send(kWriteMultiPage, {5, 0, 32, 2048, 65536, 0, HostCrc(low)}, low));
    Response w = port.ReadResponse();
    ASSERT_TRUE(w.arrived);
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(w.crc, HostCrc(low));
    port.Purge();
    // Goes on at page 32 without an erase, since the first write touched pages 0 to 31 only. With
    // 2112 bytes for each page the spare is programmed too.
    ASSERT_TRUE(port.Send(kWriteMultiPage, {5, 32, 32, 2112, 32 * 2112, 0, HostCrc(high)}, high));
    w = port.ReadResponse();
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(w.crc, HostCrc(high));

    const Bytes raw = ReadBlockRaw(port, 5);
    for (uint32_t p = 0; p < 32; ++p) {
      // The written data has a stride of 2048 and the raw block one of 2112, so page 1 is compared
      // from 2048 in low and from 2112 in raw.
      ASSERT_TRUE(std::equal(low.begin() + p * 2048, low.begin() + (p + 1) * 2048, raw.begin() + p * 2112)) << p;
      ASSERT_TRUE(
          std::all_of(raw.begin() + p * 2112 + 2048, raw.begin() + (p + 1) * 2112, [](uint8_t b) { return b == 0xFF; }))
          << "data-only programming leaves the spare erased, page " << p;
    }
    EXPECT_TRUE(std::equal(high.begin(), high.end(), raw.begin() + 32 * 2112));

    port.Purge();
    ASSERT_TRUE(port.Send(kReadPage, {5, 33, 2112}));
    const Response pageFrame = port.ReadResponse();
    Bytes page;
    ASSERT_TRUE(port.ReadExact(page, 2112, 3000));
    EXPECT_EQ(pageFrame.crc, HostCrc(page));
    // Page 33 is the second page of high, hence the offset 2112.
    EXPECT_TRUE(std::equal(page.begin(), page.end(), high.begin() + 2112));

    // A manager block in the top block is found and sent with its CRC.
    Bytes record = ManagerRecord();
    // The 4108 bytes do not fit into two pages of 2048, so the record is filled up with 0xFF to
    // three whole pages, 6144 bytes.
    record.resize(3 * 2048, 0xFF);
    ASSERT_TRUE(port.Send(kEraseBlock, {1023}));
    EXPECT_TRUE(port.WaitForByte('O', 1000));
    port.Purge();
    ASSERT_TRUE(port.Send(kWriteMultiPage, {1023, 0, 3, 2048, 3 * 2048, 0, HostCrc(record)}, record));
    EXPECT_EQ(port.ReadResponse().status, 0u);
    port.Purge();
    ASSERT_TRUE(port.Send(kGetManagerBlock, {1002, 1024}));
    const Response found = port.ReadResponse();
    EXPECT_EQ(found.status, 0u);
    Bytes got;
    // Only the 4108 bytes of the record come back, without the filling, and the CRC covers just
    // these.
    ASSERT_TRUE(port.ReadExact(got, 4108, 3000));
    EXPECT_EQ(got, ManagerRecord());
    EXPECT_EQ(found.crc, HostCrc(got));
    // A clean stop, checked while the process is still at hand. What follows relies on the image
    // and the events being complete.
    EXPECT_EQ(sim.Stop(), 0);
  }

  // The events name every request and command, decoded.
  const std::vector<nlohmann::json> log = ReadEvents(events);
  int loads = 0, writes = 0;
  for (const auto& e : log) {
    // value() gives the empty string for an event without the key, so other kinds of events pass
    // through the loop uncounted.
    if (e.value("request", "") == "L") ++loads;
    if (e.value("command", "") == "CMD_WRITE_MULTI_PAGE") {
      ++writes;
      EXPECT_TRUE(e["unnamed_zero"].get<bool>());
      EXPECT_EQ(e["status"], 0);
    }
  }
  EXPECT_EQ(loads, 52);  // the prepare step's load and the loader's 51
  // The two halves of block 5 and the manager record.
  EXPECT_EQ(writes, 3);

  // A second process on the same image sees the same flash.
  {
    // Neither --chip nor --bad is given, so the geometry, the ID and the bad blocks have to come
    // from the image.
    HandsetSimProcess sim({"serial", "--image", image});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    HostPort port(sim.PtyPath());
    BootToLoader(port);
    const Bytes raw = ReadBlockRaw(port, 5);
    EXPECT_TRUE(std::equal(high.begin(), high.end(), raw.begin() + 32 * 2112));
    EXPECT_TRUE(std::equal(low.begin(), low.begin() + 2048, raw.begin()));
    ASSERT_TRUE(port.Send(kGetIbt, {1024}));
    // Takes the frame off the line, so that the next 2048 bytes are the table itself.
    port.ReadResponse();
    Bytes ibt;
    ASSERT_TRUE(port.ReadExact(ibt, 2048, 3000));
    EXPECT_EQ((ibt[0] >> 7) & 1, 0) << "factory bad blocks belong to the image";
  }

  // inspect shows the same bytes.
  const CommandResult dump = RunHandsetSim({"inspect", "--image", image, "--block", "5", "--page", "33", "--json"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const nlohmann::json pageJson = nlohmann::json::parse(dump.out)["pages"][0];
  std::string hex;
  // The data part of page 33 is bytes 2112 to 4159 of high. Its 64 spare bytes are left out, as
  // "data" does not hold them.
  for (size_t i = 2112; i < 2112 + 2048; ++i)
    hex += "0123456789abcdef"[high[i] >> 4], hex += "0123456789abcdef"[high[i] & 15];
  EXPECT_EQ(pageJson["data"].get<std::string>(), hex);
  const CommandResult summary = RunHandsetSim({"inspect", "--image", image, "--json"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const nlohmann::json s = nlohmann::json::parse(summary.out);
  EXPECT_EQ(s["bad_blocks"], nlohmann::json({7, 1010}));
  EXPECT_EQ(s["manager_block"]["block"], 1023);
  EXPECT_EQ(s["manager_block"]["map"]["7"], "1002");
  // Blocks 7 and 1010 are listed too, although this test programs nothing there: they are the
  // factory bad blocks.
  EXPECT_EQ(s["blocks_with_data"], nlohmann::json({5, 7, 1010, 1023}));
}

// A host that opens the port again finds the handset switched on anew,
// whatever stage the last host left it in: a technician's next run.
TEST(HandsetSimSession, ReopeningThePortSwitchesTheHandsetOnAgain) {
  // One process serves four hosts in turn. The first only hears the announcement, the second
  // leaves after the connect, and the last two each leave a running loader behind.
  HandsetSimProcess sim({"serial"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  {
    HostPort port(sim.PtyPath());
    EXPECT_TRUE(port.WaitForByte(0x81, 2000));
  }
  {
    HostPort port(sim.PtyPath());
    ASSERT_TRUE(port.ConnectBootRom(5000));
  }
  // The second round is the one that follows a host which left the loader running.
  for (int session = 0; session < 2; ++session) {
    // Each time a whole boot: the ROM announces itself and takes a loader.
    HostPort port(sim.PtyPath());
    ASSERT_TRUE(port.ConnectBootRom(5000)) << "session " << session;
    ASSERT_TRUE(port.PrepareBootRom());
    int loads = 0;
    ASSERT_TRUE(port.SendRamLoader(Pattern(1024, 4), &loads));
    ASSERT_TRUE(port.Send(kReadNandId, {}));
    // An answered ID command proves that the loader runs, not only that the boot ROM took the
    // bytes.
    EXPECT_EQ(port.ReadResponse().r[0], 0xECu);
  }
}

// SIGUSR1 switches the handset off and on while the host keeps the port.
TEST(HandsetSimSession, PowerCycleSignalRestartsTheBootRom) {
  HandsetSimProcess sim({"serial"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  HostPort port(sim.PtyPath());
  ASSERT_TRUE(port.ConnectBootRom(5000));
  ASSERT_TRUE(port.PrepareBootRom());
  int loads = 0;
  ASSERT_TRUE(port.SendRamLoader(Pattern(1024, 4), &loads));
  ASSERT_TRUE(port.Send(kReadNandId, {}));
  // Shows that the loader is running before the signal; otherwise the announcement below would
  // prove nothing.
  EXPECT_EQ(port.ReadResponse().r[0], 0xECu);
  ASSERT_EQ(kill(sim.Pid(), SIGUSR1), 0);
  // The loader is gone: the boot ROM announces itself and can be caught again.
  EXPECT_TRUE(port.WaitForByte(0x81, 3000));
  EXPECT_TRUE(port.ConnectBootRom(5000));
}

// A line "power-cycle" on standard input does the same as SIGUSR1.
TEST(HandsetSimSession, PowerCycleCommandOnStandardInput) {
  // The process is started by hand because the test needs the write end of its standard input.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Built before the fork, so that the child has only system calls left to make.
  const std::string program = BinDir() + "handset-sim";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child gives up the parent's ends. If it kept in[1], its own standard input could never
    // reach end of file.
    close(in[1]);
    close(out[0]);
    execl(program.c_str(), program.c_str(), "serial", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test.
    _exit(127);
  }
  close(in[0]);
  // With this copy open, the read loop below would never see end of file if the child ended
  // without printing a line.
  close(out[1]);
  std::string path;
  // One byte at a time, so that reading stops right at the newline after the pty path.
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
  ASSERT_FALSE(path.empty()) << "handset-sim printed no pty";
  {
    HostPort port(path);
    ASSERT_TRUE(port.ConnectBootRom(5000));
    ASSERT_TRUE(port.PrepareBootRom());
    int loads = 0;
    ASSERT_TRUE(port.SendRamLoader(Pattern(1024, 4), &loads));
    ASSERT_TRUE(port.Send(kReadNandId, {}));
    EXPECT_EQ(port.ReadResponse().r[0], 0xECu);
    const std::string command = "power-cycle\n";
    ASSERT_EQ(write(in[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
    EXPECT_TRUE(port.WaitForByte(0x81, 3000)) << "no announcement after the command";
  }
  // in[1] is still open, so it is the signal and not the end of standard input that stops the
  // process.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by a signal, so SIGTERM has to lead to an orderly exit
  // with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(in[1]);
  close(out[0]);
}

// A host that hands its requests over in pieces, with pauses inside them
// (short of the one second after which a request counts as abandoned).
TEST(HandsetSimSession, RequestsWrittenInPiecesWithPausesAreServed) {
  HandsetSimProcess sim({"serial"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  HostPort port(sim.PtyPath());
  ASSERT_TRUE(port.ConnectBootRom(5000));
  // cuts holds the sizes of the leading pieces, and whatever remains is written last. Their sum
  // must not exceed the size of bytes, as the iterators are not checked.
  auto pieces = [&port](const Bytes& bytes, std::vector<size_t> cuts) {
    size_t at = 0;
    for (size_t n : cuts) {
      if (!port.Write(Bytes(bytes.begin() + at, bytes.begin() + at + n))) return false;
      at += n;
      usleep(200 * 1000);
    }
    return port.Write(Bytes(bytes.begin() + at, bytes.end()));
  };
  ASSERT_TRUE(pieces({'T', 0xFF}, {1}));
  EXPECT_TRUE(port.WaitForByte('O', 1000));
  ASSERT_TRUE(port.Write(Bytes{'S', 0, 0, 0, 0}));
  ASSERT_TRUE(port.WaitForByte('O', 1000));
  // The count byte is the number of words less one: 63 means 64 words, 256 bytes.
  Bytes load = {'L', 63};
  const Bytes image = Pattern(256, 8);
  load.insert(load.end(), image.begin(), image.end());
  ASSERT_TRUE(pieces(load, {2, 100}));  // the letter and its count, then the words in two writes
  EXPECT_TRUE(port.WaitForByte('O', 1000));
  // Four cuts make five single bytes with 800 ms of pauses in all, still under the one second.
  ASSERT_TRUE(pieces({'S', 0, 0, 0, 0}, {1, 1, 1, 1}));
  ASSERT_TRUE(port.WaitForByte('O', 1000));
  int loads = 0;
  // With an empty image no 'L' is sent, only the 'S' exchanges and 'J', so the 256 bytes loaded in
  // pieces above are what gets started.
  ASSERT_TRUE(port.SendRamLoader(Bytes{}, &loads)) << "'J' starts what was loaded";

  const Bytes data = Pattern(2048, 9);
  // Frame and data share one buffer, so the cuts can fall at 1, 34, 64 and 1064 of its 2112 bytes.
  Bytes write = CommandFrame(kWriteMultiPage, {4, 0, 1, 2048, 2048, 0, HostCrc(data)});
  write.insert(write.end(), data.begin(), data.end());
  ASSERT_TRUE(pieces(write, {1, 33, 30, 1000}));  // inside the magic, the frame, at its end, inside the data
  const Response w = port.ReadResponse();
  ASSERT_TRUE(w.arrived);
  EXPECT_EQ(w.status, 0u);
  EXPECT_EQ(w.crc, HostCrc(data));
  ASSERT_TRUE(pieces(CommandFrame(kReadPage, {4, 0, 2048}), {10, 50}));
  const Response r = port.ReadResponse();
  ASSERT_TRUE(r.arrived);
  Bytes page;
  ASSERT_TRUE(port.ReadExact(page, 2048, 3000));
  EXPECT_EQ(page, data);
}

// Nothing is written to the flash here, so the block must read back as all 0xFF.
TEST(HandsetSimSession, PacedLineChangesSpeedAndCarriesEveryByte) {
  HandsetSimProcess sim({"serial", "--pace", "--chip", "20,35"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  HostPort port(sim.PtyPath());
  ASSERT_TRUE(port.ConnectBootRom(5000));
  int loads = 0;
  ASSERT_TRUE(port.SendRamLoader(Pattern(512, 5), &loads));
  ASSERT_TRUE(port.Send(kSetBaudRate, {921600}));
  port.Purge();
  ASSERT_TRUE(port.Send(kReadBlock, {3, 32, 528}));
  Bytes data;
  // 32 * 528 = 16896 bytes take about 1.5 s at 115200 with ten bits a byte, so the limit leaves
  // room.
  ASSERT_TRUE(port.ReadExact(data, 32 * 528, 5000));
  const Response r = port.ReadResponse();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crc, HostCrc(data));
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; }));
}

// With --burst the paced answer reaches the host in whole groups of N bytes,
// as from a USB adapter; only the last read, which takes the end of the
// answer, may hold a part of a group.
TEST(HandsetSimSession, BurstHandsPacedBytesOverInGroups) {
  // 3 does not divide the answer of 16960 bytes and leaves one over, while 64 divides it exactly
  // into 265 groups.
  for (const size_t burst : {size_t{3}, size_t{64}}) {
    SCOPED_TRACE(burst);
    HandsetSimProcess sim({"serial", "--pace", "--burst", std::to_string(burst), "--chip", "20,35"});
    ASSERT_TRUE(sim.Started()) << sim.Error();
    HostPort port(sim.PtyPath());
    ASSERT_TRUE(port.ConnectBootRom(5000));
    int loads = 0;
    ASSERT_TRUE(port.SendRamLoader(Pattern(512, 5), &loads));
    ASSERT_TRUE(
        port.Send(kWriteMultiPage, {3, 0, 2, 528, 2 * 528, 0, HostCrc(Pattern(2 * 528, 8))}, Pattern(2 * 528, 8)));
    ASSERT_TRUE(port.ReadResponse().arrived);
    port.Purge();
    // 32 units of 528 bytes and the 64-byte frame: 16960 bytes at 115200.
    ASSERT_TRUE(port.Send(kReadBlock, {3, 32, 528}));
    Bytes answer;
    std::vector<size_t> pieces;
    // Data and frame are taken in one call. Two calls would cut a group at their border, and a
    // read in the middle would then hold only a part of one.
    ASSERT_TRUE(port.ReadExact(answer, 32 * 528 + 64, 10000, &pieces));
    // At least three reads, so that the loop below, which skips the last one, checks more than a
    // single piece.
    ASSERT_GT(pieces.size(), 2u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i] % burst, 0u) << "read " << i << " of " << pieces.size() << " brought " << pieces[i];
    }
    const Bytes data(answer.begin(), answer.end() - 64);
    // The two pages written before come first, which shows that grouping neither loses nor
    // reorders bytes.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 2 * 528), Pattern(2 * 528, 8));
    const Response r = ParseResponse(Bytes(answer.end() - 64, answer.end()));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.crc, HostCrc(data));
  }
}

// The handset is served from within the test, and WithHandset reaches it between two commands,
// which options on a command line cannot do.
TEST(ServedHandset, FaultsCanBeSetInTheMiddleOfASession) {
  sim::ServedHandset served(*sim::FindBuiltInChip(0x20, 0xAA), {3});
  ASSERT_TRUE(served.Started()) << served.Error();
  HostPort port(served.PtyPath());
  BootToLoader(port);
  // The erase works once before the fault is set, so the missing 'O' afterwards is due to the
  // fault and not to the block.
  ASSERT_TRUE(port.Send(kEraseBlock, {12}));
  EXPECT_TRUE(port.WaitForByte('O', 1000));
  served.WithHandset([](sim::Handset& h) { h.Flash().FailEraseOf(12); });
  ASSERT_TRUE(port.Send(kEraseBlock, {12}));
  EXPECT_FALSE(port.WaitForByte('O', 500));
  served.WithHandset([](sim::Handset& h) { h.Faults().corruptNextReadCrc = true; });
  port.Purge();
  ASSERT_TRUE(port.Send(kReadPage, {12, 0, 64}));
  const Response r = port.ReadResponse();
  Bytes d;
  ASSERT_TRUE(port.ReadExact(d, 64, 1000));
  EXPECT_NE(r.crc, HostCrc(d));
}

}  // namespace
}  // namespace tarnoset::test
