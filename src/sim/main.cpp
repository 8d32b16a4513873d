// handset-sim: an emulated handset for rehearsing and testing runs without
// one. `serial` serves it on a pseudo-terminal; `inspect` and `program` look
// at and prepare the flash image that `serial --image` keeps.

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>

#include <CLI/CLI.hpp>

#include "common/failure_text.h"
#include "common/files.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/stop_signal.h"
#include "common/version.h"
#include "sim/event_file.h"
#include "sim/handset.h"
#include "sim/inspect.h"
#include "sim/pty_server.h"
#include "sim/usbip_server.h"

namespace tarnoset::sim {
namespace {

// These two values and the 0 for success are the exit statuses that kExitNotes promises to
// scripts; main returns the same 2 for a command line that does not parse.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

// Shown under the help of both `serial` and `usbip`, so an edit here changes what both subcommands
// tell the user.
const char* const kHandsetNotes = R"(
Chips (--chip, by their first two ID bytes; the four ID bytes in brackets):
  EC,A1 [EC A1 00 15]  1024 blocks of 128 KiB, pages 2048 + 64 (the default)
  EC,AA [EC AA 00 15]  2048 blocks of 128 KiB, pages 2048 + 64
  20,A1 [20 A1 00 15]  1024 blocks of 128 KiB, pages 2048 + 64
  20,AA [20 AA 00 15]  2048 blocks of 128 KiB, pages 2048 + 64
  20,35 [20 35 20 35]  2048 blocks of 16 KiB, pages 512 + 16
  20,36 [20 36 20 36]  4096 blocks of 16 KiB, pages 512 + 16
  --geometry N,B,P,S with --id gives any other chip (B in bytes, or with K).

Boot ROM (8E1, 115200 bits/s): 0x81 every 50 ms until a 'D' answers one;
the 'D' is echoed. Then: 'T' x -> 'O'; 'P' -> the 5 bytes "TN100"; 'Q' ->
the 16 bytes "TNSROM 1.00" and five zero bytes; 'D' + 20 bytes -> 'O';
'S' + 4 bytes (little-endian address) -> 'O'; 'G' n -> n+1 words from the
address; 'L' n + (n+1) words -> 'O'. 'G' and 'L' advance the address by 4
per word. Memory never loaded reads 0. 'J' starts the loader if 'L' stored
words at the address (0xBE follows after 50 ms, at 8N1 115200); elsewhere
the handset hangs and says nothing more.

RAM loader answers (serial flavour): response frames carry the command
code at offset 2 and R1..R4 as follows: CMD_READ_NAND_ID the ID bytes;
CMD_GET_IBT R1 = blocks; CMD_WRITE_MULTI_PAGE block, first page, pages;
CMD_READ_BLOCK block, pages, unit; CMD_READ_PAGE block, page, bytes;
CMD_GET_MANAGER_BLOCK R1 = the block the record was found in. Status
words: 0 done; 1 the flash failed (bad block, injected fault, image file
full); 2 bad parameters (no data follow); 0xE0 unknown command
(CMD_INIT_SDI belongs to the USB loader); 0xFF no manager block (no data
follow). A failed CMD_ERASE_BLOCK or CMD_WRITE_BLOCK_SP gets no answer at
all. CMD_WRITE_MULTI_PAGE data whose CRC differs from P7 are not
programmed: the answer has status 0 and the CRC of the data received.
Page numbers past the end of a block address the next block (row
addressing). Factory bad blocks carry 0x00 in spare byte 0 (byte 5 on
512-byte pages) of their first two pages; the IBT shows blocks beyond the
chip as bad.

Faults: LIST is "5,17,100-103"; KIND is a boot ROM letter (L), a command
code (10) or name (CMD_ERASE_BLOCK). Read answers are those of
CMD_READ_BLOCK, CMD_READ_PAGE and CMD_GET_MANAGER_BLOCK, counted from 1.
--no-crc leaves CMD_WRITE_MULTI_PAGE's CRC in place (the host compares it).
--unplug-after counts loader commands, CMD_SET_BAUD_RATE included. A
request or command whose bytes stop coming for 1 s is given up.

Image file (--image; `inspect --raw-block N` / `--data-block N` give a
block's bytes): a 4096-byte header (magic "TNSFLASH", format version 1,
offset of the data area, N, B, P, S, the four ID bytes, the number of
factory bad blocks, all little-endian 32-bit words from offset 8; at 2048
the factory good-block bitmap, bit b%8 of byte b/8, 1 = good); at 4096 one
byte per block, 0 = erased (reads 0xFF whatever the file holds), 1 = holds
data; then from the data offset (4096 + N rounded up to 4096) every block,
page after page, each page P data bytes followed by S spare bytes. Erased
blocks are holes in the file.
)";

// main appends this to kHandsetNotes for `usbip`, so it has to state just what differs from or
// adds to the serial handset.
const char* const kUsbNotes = R"(
On USB (usbip): one exported device at a time, bus id 1-N, N counting the
devices since start. The boot ROM is a DFU device 1209:0001 (interface
0xFE/0x01, wTransferSize 4096, manifestation tolerant). Each request is
the data of one download (its blocks, then the zero-length block): 'S' +
4 or more address bytes (the first 4 used); 'L' + count byte (the low 8
bits of words - 1; the payload's length decides) + up to 512 words; 'P',
'Q', 'V' and 'G' n put their answer ("TN100"; "TNSROM 1.00"...; 8 version
bytes; words) up for the next upload; 'D' + argument bytes; 'J' starts
the loader at the address. A malformed request ends its download in
dfuERROR (errTARGET). After 'J' the DFU device leaves the bus once its
download has ended (at most 1 s later); --stage-delay ms after that the
second stage 1209:0002 comes (one vendor interface, bulk IN 0x81 and OUT
0x02, 64-byte packets, 512 with --high-speed). Its loader is the USB
flavour: no 0xBE; CMD_SET_NAND_PARAM and CMD_ERASE_BLOCK answer with a
frame; CMD_ERASE_BLOCK erases P1 up to P4 (exclusive; P4 <= P1: block P1
alone), leaving factory bad blocks alone and stopping at a block that
fails (status 1, R4 = that block); CMD_WRITE_MULTI_PAGE checks no CRC and
after its frame (status 0 only) sends 32 ECC bytes per page: eight 22-bit
codes (little-endian words) over consecutive 256-byte pieces of what the
pages hold afterwards; CMD_INIT_SDI answers with P2 + 0 .. P2 + 11 at
offsets 12 to 56. --unplug-after N: the second stage leaves the bus after
its Nth command. When a client drops its import of a device still on the
bus (and --no-rearm is not given), the handset is switched off and on;
SIGHUP does the same at any time. On exit the bus model's totals go to
standard error: transfers, bytes, the model's minimum time (full speed: a
64-byte packet 1/19 ms, a control transfer at least 1 ms) and the flash's
busy time; --pace makes the answers wait for both.
)";

const char* const kExitNotes = R"(
serial: the handset is switched on again (boot ROM afresh, flash kept)
whenever a host opens the port that no one holds, on SIGUSR1 or SIGHUP,
and on a line "power-cycle" on standard input.

Exit status: 0 ended by SIGTERM, SIGINT or --idle-exit with the image
written; 1 failed (image, event file or pty could not be made or written);
2 bad usage.)";

// Takes plain decimal digits: a sign, a blank or a hex prefix is refused. The limit of ten digits
// keeps strtoull far from overflowing, and the comparison then catches what is still too large:
// 4294967296 has ten digits but fails against UINT32_MAX. `value` is left alone on failure.
bool ParseNumber(const std::string& text, uint64_t limit, uint32_t& value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > limit) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Appends to `out` in the order given and keeps duplicates: "5,100-102" adds 5, 100, 101 and 102.
// An empty piece as in "5,,6" is an error, though a single comma at the end passes, because
// getline finds no further piece. On an error `out` may already hold the pieces before the bad
// one.
bool ParseList(const std::string& text, std::vector<uint32_t>& out, std::string& error) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    uint32_t from = 0, to = 0;
    // The comma expression turns a single number into a range of one. For a real range, from <= to
    // is tested before the subtraction, which would otherwise wrap; the width limit allows at most
    // 65536 blocks or answers in one range, so a mistyped bound cannot fill the memory.
    const bool ok = dash == std::string::npos
                        ? ParseNumber(part, UINT32_MAX, from) && (to = from, true)
                        : ParseNumber(part.substr(0, dash), UINT32_MAX, from) &&
                              ParseNumber(part.substr(dash + 1), UINT32_MAX, to) && from <= to && to - from < 65536;
    if (!ok) {
      error = "not a number or range: '" + part + "' in '" + text + "'";
      return false;
    }
    // The counter is 64 bits wide because a range may end at UINT32_MAX, where a 32-bit counter
    // would wrap to 0 and never leave the loop.
    for (uint64_t v = from; v <= to; ++v) out.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

// "A:B" with two numbers, or KIND:N.
bool SplitPair(const std::string& text, std::string& left, uint32_t& right) {
  // Splits at the last colon and needs text before it: "CMD_ERASE_BLOCK:2" gives "CMD_ERASE_BLOCK"
  // and 2. `left` may be changed even when the result is false, so callers use it on success
  // alone.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  left = text.substr(0, colon);
  return !left.empty() && ParseNumber(text.substr(colon + 1), UINT32_MAX, right);
}

// The options as typed. Lists, pairs and IDs stay text until MakeImage and ApplyFaults parse them,
// so their errors can quote the user's words. `usbip` uses this struct too but offers no option
// for `link`, `burst`, `powerOnDelayMs`, `noise` and `noEcho`, which keep their defaults there.
struct SerialArgs {
  std::string chip;
  std::string geometry;
  std::string id;
  std::string bad;
  std::string image;
  std::string events;
  std::string link;
  bool pace = false;
  uint32_t burst = 0;
  uint32_t powerOnDelayMs = 0;
  uint32_t idleExitS = 0;
  NandTimings timings;
  std::string failErase;
  std::string weakCells;
  std::vector<std::string> failProgram;
  std::string corruptReadCrc;
  std::vector<std::string> drop;
  uint32_t unplugAfter = 0;
  uint32_t noise = 0;
  bool noEcho = false;
  bool noCrc = false;
};

// The chip the options ask for, or none when they name none (an existing
// image then decides).
bool ChosenChip(const SerialArgs& a, std::optional<ChipModel>& chip, std::string& error) {
  // Both options would set the geometry, and neither has a natural precedence, so giving both is
  // refused.
  if (!a.chip.empty() && !a.geometry.empty()) {
    error = "--chip and --geometry exclude each other";
    return false;
  }
  if (!a.chip.empty()) {
    ChipId id{};
    size_t count = 0;
    if (!ParseIdBytes(a.chip, id, &count, error)) return false;
    // The first two ID bytes alone pick the model, so --chip EC,A1 is enough.
    chip = FindBuiltInChip(id[0], id[1]);
    if (!chip) {
      error = Format("no built-in chip %02X,%02X (see --help; --geometry gives any other)", id[0], id[1]);
      return false;
    }
    // Four bytes given to --chip replace the whole ID while the geometry stays that of the model
    // found by the first two.
    if (count == 4) chip->id = id;
  } else if (!a.geometry.empty()) {
    // A custom geometry starts with the default chip's ID, which --id below may then replace.
    chip = ChipModel{{0xEC, 0xA1, 0x00, 0x15}, {}};
    if (!ParseGeometry(a.geometry, chip->geometry, error)) return false;
  }
  if (!a.id.empty()) {
    // --id alone changes what the chip answers, not its shape: --id EC,AA without --chip still has
    // the geometry of EC,A1.
    if (!chip) chip = FindBuiltInChip(0xEC, 0xA1);
    if (!ParseIdBytes(a.id, chip->id, nullptr, error)) return false;
  }
  return true;
}

// Makes the flash that the options describe: in memory without --image, in a new file when the
// path does not exist, and otherwise from the existing file. Returns null with `error` set when an
// option cannot be parsed, the image cannot be made or opened, or the options contradict an
// existing image.
std::unique_ptr<FlashImage> MakeImage(const SerialArgs& a, std::string& error) {
  std::optional<ChipModel> chip;
  if (!ChosenChip(a, chip, error)) return nullptr;
  std::vector<uint32_t> bad;
  if (!a.bad.empty() && !ParseList(a.bad, bad, error)) return nullptr;
  // This test merely chooses between creating and opening. Should the file appear in between,
  // CreateFile refuses an existing path, so nothing is overwritten.
  if (a.image.empty() || access(a.image.c_str(), F_OK) != 0) {
    const ChipModel model = chip ? *chip : *FindBuiltInChip(0xEC, 0xA1);
    return a.image.empty() ? FlashImage::CreateInMemory(model, bad, error)
                           : FlashImage::CreateFile(a.image, model, bad, error);
  }
  // Opened writable, which takes the image's exclusive lock: a second emulator on the same file
  // stops here with an error.
  std::unique_ptr<FlashImage> image = FlashImage::OpenFile(a.image, true, error);
  if (!image) return nullptr;
  // The image is the flash: options may only repeat what it already is.
  if (chip && (chip->geometry != image->Geometry() || chip->id != image->Id())) {
    error = Format("%s holds chip %s with another geometry or ID than the options ask for", a.image.c_str(),
                   IdText(image->Id()).c_str());
    return nullptr;
  }
  if (!a.bad.empty()) {
    // Order and duplicates in --bad carry no meaning, so the list is put in ascending order
    // without repeats before the two vectors are compared: "17,5,5" becomes 5, 17.
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    if (bad != image->FactoryBadBlocks()) {
      error = a.image + " has other factory bad blocks than --bad gives";
      return nullptr;
    }
  }
  return image;
}

// --weak-cell: a LIST whose items may also be BLOCK:TIMES.
bool ApplyWeakCells(const std::string& text, NandFlash& flash, std::string& error) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    std::string block;
    uint32_t times = 0, b = 0;
    if (part.find(':') != std::string::npos) {
      if (!SplitPair(part, block, times) || !ParseNumber(block, UINT32_MAX, b) || times == 0) {
        error = "--weak-cell takes blocks, ranges or BLOCK:TIMES (TIMES from 1), not '" + part + "'";
        return false;
      }
      flash.WeakCellIn(b, times);
      continue;
    }
    std::vector<uint32_t> blocks;
    if (!ParseList(part, blocks, error)) return false;
    for (uint32_t w : blocks) flash.WeakCellIn(w);
  }
  return true;
}

bool ApplyFaults(const SerialArgs& a, NandFlash& flash, HandsetFaults& faults, std::string& error) {
  std::vector<uint32_t> blocks;
  if (!a.failErase.empty() && !ParseList(a.failErase, blocks, error)) return false;
  for (uint32_t b : blocks) flash.FailEraseOf(b);
  if (!a.weakCells.empty() && !ApplyWeakCells(a.weakCells, flash, error)) return false;
  for (const std::string& f : a.failProgram) {
    std::string block;
    uint32_t times = 0, b = 0;
    if (!SplitPair(f, block, times) || !ParseNumber(block, UINT32_MAX, b)) {
      error = "--fail-program takes BLOCK:TIMES, not '" + f + "'";
      return false;
    }
    flash.FailProgramOf(b, times);
  }
  std::vector<uint32_t> reads;
  if (!a.corruptReadCrc.empty() && !ParseList(a.corruptReadCrc, reads, error)) return false;
  faults.corruptReadCrc.insert(reads.begin(), reads.end());
  for (const std::string& d : a.drop) {
    std::string kindText;
    uint32_t nth = 0;
    RequestKind kind;
    if (!SplitPair(d, kindText, nth) || nth == 0 || !ParseRequestKind(kindText, kind)) {
      error = "--drop takes KIND:N (N from 1), not '" + d + "'";
      return false;
    }
    faults.DropAnswer(kind, nth);
  }
  faults.unplugAfter = a.unplugAfter;
  faults.noiseBytes = a.noise;
  faults.noEcho = a.noEcho;
  faults.noCrc = a.noCrc;
  flash.timings = a.timings;
  return true;
}

// A signal handler gets no context argument, so the running subcommand leaves its StopSignal here.
// It must be set before the handler is installed and cleared before the object goes out of scope.
StopSignal* gStop = nullptr;
extern "C" void OnSignal(int) {
  if (gStop != nullptr) gStop->Request();
}

// Atomic because a signal handler and the control thread both read it while RunSerial sets and
// clears it.
std::atomic<PtyServer*> gServer{nullptr};
std::mutex gControlMutex;  // the control thread's hold on gServer
// Takes no lock: a handler may interrupt the very thread that holds gControlMutex and would then
// wait for ever. RunSerial instead sets both signals to be ignored before it lets go of the
// server.
extern "C" void OnPowerCycleSignal(int) {
  if (PtyServer* server = gServer.load()) server->RequestPowerCycle();
}

// Control commands, one per line on standard input: "power-cycle". A
// background job reading its terminal would be stopped by SIGTTIN; with
// SIGTTIN ignored the read fails instead and the commands are off.
void ServeControlCommands() {
  std::signal(SIGTTIN, SIG_IGN);
  // The thread is detached because it may sit in a read of standard input that nothing can end. It
  // can therefore outlive RunSerial, and for that reason it reaches the server through the globals
  // alone and captures nothing from the stack. End of input ends the thread but not the emulator.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line == "power-cycle") {
        // The lock is held across the call as well as the load, so that RunSerial cannot destroy
        // the server between the two.
        std::lock_guard<std::mutex> lock(gControlMutex);
        if (PtyServer* server = gServer.load()) server->RequestPowerCycle();
      } else if (!line.empty()) {
        std::fprintf(stderr, "handset-sim: unknown control command '%s' (power-cycle)\n", line.c_str());
      }
    }
  }).detach();
}

// A symlink at `path` to the slave; only a symlink is ever replaced.
bool MakeLink(const std::string& path, const std::string& target, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and would report a link to a vanished pty
  // as missing.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = "--link " + path + " exists and is not a symbolic link";
      return false;
    }
    // Clears a link that an earlier run may have left behind. The result needs no check: if the
    // old link is still there, symlink fails and reports it.
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    error = "cannot create --link " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Removes the link only while it still points to this run's slave, so a link that another emulator
// has since put at the same path survives. A target too long for the buffer arrives cut short,
// does not match, and is left alone.
void RemoveLink(const std::string& path, const std::string& target) {
  char buf[512] = {};
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the text is built from the returned length.
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) unlink(path.c_str());
}

// Builds the handset, then the signal handlers, then the pty, and prints the slave path last, once
// everything behind it works. After serving, it writes the image back whatever ended the run, and
// takes the handlers and globals down before the locals they point to are destroyed.
int RunSerial(const SerialArgs& a) {
  std::string error;
  std::unique_ptr<FlashImage> image = MakeImage(a, error);
  if (!image) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  Handset handset(std::make_unique<NandFlash>(std::move(image)));
  if (!ApplyFaults(a, handset.Flash(), handset.Faults(), error)) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kUsage;
  }
  EventFile events;
  if (!a.events.empty()) {
    if (!events.Open(a.events, error)) {
      std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
      return kFailed;
    }
    // The sink holds a reference to `events`, which therefore has to stay in place for as long as
    // the handset can emit.
    handset.SetEventSink([&events](const nlohmann::json& e) { events.Write(e); });
  }
  handset.SetWarningSink([](const std::string& w) { std::fprintf(stderr, "handset-sim: %s\n", w.c_str()); });

  StopSignal stop;
  gStop = &stop;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a reader that has gone away returns an error instead of
  // killing the process before the image is flushed.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes writes to the image fail, which the loader
  // reports; it must not end the emulator.
  std::signal(SIGXFSZ, SIG_IGN);

  PtyServer server(handset, {a.pace, a.powerOnDelayMs, a.idleExitS * 1000, a.burst});
  // The link can be made only after Open, because the slave path does not exist before. The order
  // of the || also keeps MakeLink from running when Open has failed.
  if (!server.Open(error) || (!a.link.empty() && !MakeLink(a.link, server.SlavePath(), error))) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  // Set before the handlers and the control thread start, so a request that comes right away finds
  // the server.
  gServer = &server;
  struct sigaction power {};
  power.sa_handler = OnPowerCycleSignal;
  sigemptyset(&power.sa_mask);
  // SA_RESTART lets a read that the signal interrupts carry on, such as the control thread's wait
  // on standard input. The stop handler above does without it.
  power.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &power, nullptr);
  // SIGHUP too, as on the USB side.
  sigaction(SIGHUP, &power, nullptr);
  ServeControlCommands();
  // A script may wait for this line and then open the port or send a signal, so it is printed when
  // link and handlers are in place. The flush is needed because standard output is buffered when
  // it is a pipe.
  std::printf("%s\n", server.SlavePath().c_str());
  std::fflush(stdout);
  server.onIdle = [&events] { events.Flush(); };
  const ServeEnd end = server.Run(stop.Fd(), error);
  events.Flush();
  if (!a.link.empty()) RemoveLink(a.link, server.SlavePath());
  int status = 0;
  std::string flushError;
  // Runs after a failed serve too, so what the host wrote still reaches the file. The message has
  // its own string, which keeps `error` from Run intact for the report further down.
  if (!handset.Flash().Flush(flushError)) {
    std::fprintf(stderr, "handset-sim: %s\n", flushError.c_str());
    status = kFailed;
  }
  if (!events.Failure().empty()) std::fprintf(stderr, "handset-sim: %s\n", events.Failure().c_str());
  if (end == ServeEnd::kFailed) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    status = kFailed;
  }
  if (end == ServeEnd::kIdle) std::fprintf(stderr, "handset-sim: idle for %u s, ending\n", a.idleExitS);
  // From here on a further SIGTERM or SIGINT does nothing, so it cannot cut the clean-up short.
  gStop = nullptr;
  // These two are ignored, not set back to their default action, which would end the process if
  // one arrived now. They must be off before gServer is cleared and the server destroyed.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  {
    // Waits for a control command in progress to finish with the server; once the pointer is null,
    // the control thread finds nothing to call.
    std::lock_guard<std::mutex> lock(gControlMutex);
    gServer = nullptr;
  }
  return status;
}

// Wraps SerialArgs so that MakeImage and ApplyFaults serve both subcommands; the other fields
// exist on USB alone.
struct UsbIpArgs {
  SerialArgs handset;
  std::string host = "127.0.0.1";
  uint16_t port = 3240;
  bool highSpeed = false;
  bool noRearm = false;
  uint32_t stageDelayMs = 200;
  bool noSecondStage = false;
  // -1 means that no word is wrong, because 0 is already the first word of the answer.
  int32_t sdiWrongWord = -1;
  uint32_t dfuBusyMs = 0;
  std::vector<std::string> dfuError;
  std::vector<std::string> dfuStall;
};

// SIGHUP merely raises this flag. Switching the handset off and on is too much for a signal
// handler, so the `cycler` thread in RunUsbIp does it.
StopSignal* gPowerCycle = nullptr;
extern "C" void OnHangUp(int) {
  if (gPowerCycle != nullptr) gPowerCycle->Request();
}

// "REQUEST:N": the Nth DFU request of that name (from 1) is hit.
bool ParseDfuFault(const std::string& text, DfuFault::Action action, DfuFault& fault, std::string& error) {
  static const std::pair<const char*, uint8_t> kNames[] = {{"DNLOAD", DFU_DNLOAD},       {"UPLOAD", DFU_UPLOAD},
                                                           {"GETSTATUS", DFU_GETSTATUS}, {"CLRSTATUS", DFU_CLRSTATUS},
                                                           {"GETSTATE", DFU_GETSTATE},   {"ABORT", DFU_ABORT}};
  std::string name;
  uint32_t nth = 0;
  // Turns the count from 1 into a number of requests to let pass: "DNLOAD:3" gives skip 2 and
  // count 1, so the third download request alone is hit. Names must match exactly, in capitals.
  // `fault` is written on success only.
  if (SplitPair(text, name, nth) && nth != 0) {
    for (const auto& [n, request] : kNames) {
      if (name != n) continue;
      fault = DfuFault{};
      fault.action = action;
      fault.bRequest = request;
      fault.skip = nth - 1;
      fault.count = 1;
      return true;
    }
  }
  error = "a DFU fault takes REQUEST:N (DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE or ABORT; N from 1), not '" +
          text + "'";
  return false;
}

// The USB counterpart of RunSerial. It works with two threads: this one serves the clients, and
// `cycler` waits for SIGHUP. Both signal flags can be polled as file descriptors, which is how the
// handlers reach the threads.
int RunUsbIp(const UsbIpArgs& a) {
  std::string error;
  std::unique_ptr<FlashImage> image = MakeImage(a.handset, error);
  if (!image) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  UsbHandsetOptions options;
  options.highSpeed = a.highSpeed;
  options.stageDelayMs = a.stageDelayMs;
  options.noSecondStage = a.noSecondStage;
  // The busy phase is switched on only for a non-zero time, so without --dfu-busy the DFU options
  // keep their defaults.
  if (a.dfuBusyMs != 0) {
    options.dfu.busyPhase = true;
    options.dfu.pollTimeoutMs = a.dfuBusyMs;
  }
  // Both lists share one syntax and differ in the action alone, so one loop handles them. Faults
  // from --dfu-error come before those from --dfu-stall in the resulting list, whatever their
  // order on the command line.
  for (const auto& [list, action] :
       {std::pair{&a.dfuError, DfuFault::Action::kDfuError}, std::pair{&a.dfuStall, DfuFault::Action::kStall}}) {
    for (const std::string& f : *list) {
      DfuFault fault;
      if (!ParseDfuFault(f, action, fault, error)) {
        std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
        return kUsage;
      }
      options.dfu.faults.push_back(fault);
    }
  }
  UsbHandset handset(std::make_unique<NandFlash>(std::move(image)), options);
  bool applied = false;
  // The flash and the faults are reached under the handset's lock. The lambda's outcome is carried
  // out through `applied`, and the error is reported after the lock is released.
  handset.WithLock([&](NandFlash& flash, HandsetFaults& faults) {
    applied = ApplyFaults(a.handset, flash, faults, error);
    faults.sdiWrongWord = a.sdiWrongWord;
  });
  if (!applied) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kUsage;
  }
  EventFile events;
  if (!a.handset.events.empty()) {
    if (!events.Open(a.handset.events, error)) {
      std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
      return kFailed;
    }
    handset.SetEventSink([&events](const nlohmann::json& e) { events.Write(e); });
  }
  handset.SetWarningSink([](const std::string& w) { std::fprintf(stderr, "handset-sim: %s\n", w.c_str()); });

  StopSignal stop;
  StopSignal hangUp;
  gStop = &stop;
  gPowerCycle = &hangUp;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = OnHangUp;
  sigemptyset(&hup.sa_mask);
  sigaction(SIGHUP, &hup, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  UsbIpServeOptions serve;
  serve.host = a.host;
  serve.port = a.port;
  serve.pace = a.handset.pace;
  serve.highSpeed = a.highSpeed;
  serve.rearm = !a.noRearm;
  serve.idleExitMs = a.handset.idleExitS * 1000;
  UsbIpServer server(handset, serve);
  server.log = [](const std::string& line) { std::fprintf(stderr, "handset-sim: %s\n", line.c_str()); };
  if (!server.Open(error)) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  // Prints the port the server reports instead of the option's value, because --port 0 lets the
  // system choose one.
  std::printf("%s:%u\n", a.host.c_str(), server.Port());
  std::fflush(stdout);
  // Started only after Open has succeeded: returning from the function with this thread still
  // joinable would terminate the process.
  std::thread cycler([&] {
    for (;;) {
      // The array is built anew each round, so after a poll interrupted by a signal both revents
      // are 0 and the loop simply waits again. Stop is looked at before hang-up, so a shutdown is
      // not delayed by a pending power cycle.
      pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {hangUp.Fd(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[0].revents != 0) return;
      if (p[1].revents != 0) {
        // Reset comes before the power cycle, so a SIGHUP that arrives during it raises the flag
        // again and leads to another round instead of being lost.
        hangUp.Reset();
        server.PowerCycle();
        std::fprintf(stderr, "handset-sim: switched off and on\n");
        events.Flush();
      }
    }
  });
  const bool served = server.Run(stop.Fd(), error);
  // Run also returns on its own, when idle or after a failure. The thread would then still be
  // waiting in poll, and join would never return without this request.
  stop.Request();
  // The thread uses `server`, `events` and both flags by reference, so it has to be finished
  // before these are read for the last time and destroyed.
  cycler.join();
  events.Flush();
  // Taken after both threads have stopped serving, so the totals cover the whole run. Times are
  // held in nanoseconds and printed in milliseconds: 2500000 shows as 2.500.
  const BusTotals totals = server.Totals();
  std::fprintf(stderr,
               "handset-sim: bus %s: %llu transfers, %llu bytes out, %llu bytes in; bus minimum %.3f ms, flash busy "
               "%.3f ms\n",
               a.highSpeed ? "high speed" : "full speed", static_cast<unsigned long long>(totals.transfers),
               static_cast<unsigned long long>(totals.bytesOut), static_cast<unsigned long long>(totals.bytesIn),
               static_cast<double>(totals.busMinimum) / kNanosPerMs,
               static_cast<double>(totals.flashBusy) / kNanosPerMs);
  int status = 0;
  std::string flushError;
  if (!handset.Flash().Flush(flushError)) {
    std::fprintf(stderr, "handset-sim: %s\n", flushError.c_str());
    status = kFailed;
  }
  if (!events.Failure().empty()) std::fprintf(stderr, "handset-sim: %s\n", events.Failure().c_str());
  // A false result has two meanings that the error text tells apart: with a text the server
  // failed, and without one the idle time ran out, which counts as a normal end with status 0.
  if (!served && !error.empty()) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    status = kFailed;
  }
  if (!served && error.empty()) std::fprintf(stderr, "handset-sim: idle for %u s, ending\n", a.handset.idleExitS);
  gStop = nullptr;
  gPowerCycle = nullptr;
  return status;
}

// The numbers are optional values because 0 is a valid block and page, so no number could stand
// for "not given".
struct InspectArgs {
  std::string image;
  bool json = false;
  std::optional<uint32_t> block;
  std::optional<uint32_t> page;
  std::optional<uint32_t> rawBlock;
  std::optional<uint32_t> dataBlock;
  std::string out;
};

int RunInspect(const InspectArgs& a) {
  std::string error;
  std::unique_ptr<FlashImage> image = FlashImage::OpenFile(a.image, false, error);
  if (!image) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  const uint32_t blocks = image->Geometry().blockCount;
  for (const auto& b : {a.block, a.rawBlock, a.dataBlock}) {
    if (b && *b >= blocks) {
      std::fprintf(stderr, "handset-sim: block %u is not on a chip of %u blocks\n", *b, blocks);
      return kUsage;
    }
  }
  if (a.page && *a.page >= image->Geometry().PagesPerBlock()) {
    std::fprintf(stderr, "handset-sim: page %u is not in a block of %u pages\n", *a.page,
                 image->Geometry().PagesPerBlock());
    return kUsage;
  }
  if (a.rawBlock || a.dataBlock) {
    const std::string bytes = BlockBytes(*image, a.rawBlock ? *a.rawBlock : *a.dataBlock, a.rawBlock.has_value());
    if (a.out.empty() || a.out == "-") {
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kFailed;
    }
    if (!WriteFileAtomically(a.out, bytes, &error)) {
      std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
      return kFailed;
    }
    return 0;
  }
  std::string text;
  if (a.block) {
    const nlohmann::json b = DescribeBlock(*image, *a.block, a.page);
    text = a.json ? b.dump() + "\n" : PrintableLines(DescribeBlockText(b));
  } else {
    const nlohmann::json s = DescribeImage(*image);
    // What the image's tables hold is the image's, not ours.
    text = a.json ? s.dump() + "\n" : PrintableLines(DescribeImageText(s));
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kFailed;
}

struct ProgramArgs {
  std::string image;
  uint32_t block = 0;
  std::string file;
  bool raw = false;
};

// Erases a block of the image and programs a file into it from page 0, the
// way a host's erase and write would leave it (tests prepare flash so).
int RunProgram(const ProgramArgs& a) {
  std::string error;
  std::unique_ptr<FlashImage> image = FlashImage::OpenFile(a.image, true, error);
  std::string bytes;
  // A file that cannot be read drops the image as well, so both failures share the one report
  // below, with `error` set by whichever step failed.
  if (image && !ReadWholeFile(a.file, bytes, &error, 1u << 24)) image.reset();
  if (!image) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  NandFlash flash(std::move(image));
  const NandGeometry& g = flash.Geometry();
  // With --raw the file is cut into pages of data plus spare, for example 2112 bytes; without it
  // into data alone, 2048 bytes.
  const uint32_t unit = a.raw ? g.RawPageSize() : g.pageSize;
  // Checked before the erase, so a wrong block number or an oversized file leaves the image as it
  // was. The 64-bit product cannot overflow.
  if (a.block >= g.blockCount || bytes.size() > uint64_t{unit} * g.PagesPerBlock()) {
    std::fprintf(stderr, "handset-sim: block %u does not exist or cannot hold %zu bytes\n", a.block, bytes.size());
    return kUsage;
  }
  // Rounds up to whole pages and fills the last one with 0xFF, the erased value: 5000 bytes in
  // pages of 2048 make 3 pages, or 6144 bytes.
  const uint32_t pages = static_cast<uint32_t>((bytes.size() + unit - 1) / unit);
  bytes.resize(size_t{pages} * unit, '\xFF');
  FlashResult r = flash.EraseBlock(a.block);
  // Programming follows only a successful erase, and it takes a row number, not a block: block 2
  // with 64 pages per block starts at row 128.
  if (r == FlashResult::kOk) {
    r = flash.ProgramPages(uint64_t{a.block} * g.PagesPerBlock(), pages, unit,
                           reinterpret_cast<const uint8_t*>(bytes.data()), &error);
  }
  if (r != FlashResult::kOk) {
    std::fprintf(stderr, "handset-sim: block %u: %s %s\n", a.block, FlashResultName(r), error.c_str());
    return kFailed;
  }
  // Writes the mapping back to the file; without it a write error would go unnoticed and the
  // command would report success.
  if (!flash.Flush(error)) {
    std::fprintf(stderr, "handset-sim: %s\n", error.c_str());
    return kFailed;
  }
  return 0;
}

}  // namespace
}  // namespace tarnoset::sim

namespace {

int Main(int argc, char** argv) {
  using namespace tarnoset::sim;
  CLI::App app("handset-sim: an emulated handset (NAND flash, boot ROM, RAM loader) on a pseudo-terminal");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("handset-sim ") + tarnoset::kVersion);
  app.footer(kExitNotes);

  SerialArgs s;
  CLI::App* serial = app.add_subcommand("serial", "serve the handset on a new pty; prints the slave path first");
  serial->footer(kHandsetNotes);
  serial->add_option("--chip", s.chip, "built-in chip by its ID bytes (EC,A1 if none given)");
  serial->add_option("--geometry", s.geometry, "custom chip N,B,P,S (blocks, block bytes, page, spare)");
  serial->add_option("--id", s.id, "the chip's ID bytes, two or four hex bytes (EC,A1,00,15)");
  serial->add_option("--bad", s.bad, "factory bad blocks, LIST");
  serial->add_option("--image", s.image, "keep the flash in FILE (created when missing)");
  serial->add_option("--events", s.events, "write one JSON line per request and command to FILE");
  serial->add_flag("--pace", s.pace, "run the line at its bit rate (11 bits a byte at 8E1, 10 at 8N1)");
  serial->add_option("--burst", s.burst, "with --pace: pass the handset's bytes on N at a time, as USB adapters do")
      ->check(CLI::Range(1, 65536))
      ->needs("--pace");
  serial->add_option("--link", s.link, "make a symbolic link PATH to the pty");
  serial->add_option("--power-on-delay", s.powerOnDelayMs, "ms before the first 0x81");
  serial->add_option("--idle-exit", s.idleExitS, "end after S seconds without input (0: never)");
  serial->add_option("--program-us", s.timings.programUsPerPage, "program time per page, microseconds");
  serial->add_option("--erase-us", s.timings.eraseUsPerBlock, "erase time per block, microseconds");
  serial->add_option("--read-us", s.timings.readUsPerPage, "read time per page, microseconds");
  serial->add_option("--fail-erase", s.failErase, "erasing these blocks fails, LIST");
  serial->add_option(
      "--weak-cell", s.weakCells,
      "programming these blocks silently loses one bit of their first page, LIST (BLOCK:K: the next K times)");
  serial->add_option("--fail-program", s.failProgram, "BLOCK:K, programming BLOCK fails the next K times")->take_all();
  serial->add_option("--corrupt-read-crc", s.corruptReadCrc, "these read answers (LIST, from 1) carry a wrong CRC");
  serial->add_option("--drop", s.drop, "KIND:N, the Nth request of KIND gets no answer")->take_all();
  serial->add_option("--unplug-after", s.unplugAfter, "silent after the Nth loader command");
  serial->add_option("--noise", s.noise, "N noise bytes before the first 0x81");
  serial->add_flag("--no-echo", s.noEcho, "the boot ROM never echoes the 'D'");
  serial->add_flag("--no-crc", s.noCrc, "answers carry 0xFFFFFFFF instead of a CRC");

  UsbIpArgs u;
  CLI::App* usbip = app.add_subcommand(
      "usbip", "serve the handset on USB over USB/IP (TCP); prints HOST:PORT first; SIGHUP switches it off and on");
  usbip->footer(std::string(kHandsetNotes) + kUsbNotes);
  usbip->add_option("--host", u.host, "address to listen on (default 127.0.0.1)");
  usbip->add_option("--port", u.port, "TCP port (default 3240; 0 picks a free one)");
  usbip->add_option("--chip", u.handset.chip, "built-in chip by its ID bytes (EC,A1 if none given)");
  usbip->add_option("--geometry", u.handset.geometry, "custom chip N,B,P,S (blocks, block bytes, page, spare)");
  usbip->add_option("--id", u.handset.id, "the chip's ID bytes, two or four hex bytes (EC,A1,00,15)");
  usbip->add_option("--bad", u.handset.bad, "factory bad blocks, LIST");
  usbip->add_option("--image", u.handset.image, "keep the flash in FILE (created when missing)");
  usbip->add_option("--events", u.handset.events, "write one JSON line per request and command to FILE");
  usbip->add_flag("--pace", u.handset.pace, "run the bus at its speed (full speed unless --high-speed)");
  usbip->add_flag("--high-speed", u.highSpeed, "512-byte bulk packets, 125 us microframes");
  usbip->add_flag("--no-rearm", u.noRearm, "do not switch the handset off and on when a client drops its import");
  usbip->add_option("--idle-exit", u.handset.idleExitS, "end after S seconds without a client (0: never)");
  usbip->add_option("--stage-delay", u.stageDelayMs, "ms from 'J' leaving the bus to the second stage (default 200)");
  usbip->add_flag("--no-second-stage", u.noSecondStage, "the loader never comes up as a USB device");
  usbip->add_option("--sdi-wrong-word", u.sdiWrongWord, "word I (0..11) of the CMD_INIT_SDI answer is wrong");
  usbip->add_option("--dfu-busy", u.dfuBusyMs, "after each block the DFU device is busy for MS (dfuDNBUSY)");
  usbip->add_option("--dfu-error", u.dfuError, "REQUEST:N, the Nth such DFU request ends in dfuERROR")->take_all();
  usbip->add_option("--dfu-stall", u.dfuStall, "REQUEST:N, the Nth such DFU request is stalled")->take_all();
  usbip->add_option("--program-us", u.handset.timings.programUsPerPage, "program time per page, microseconds");
  usbip->add_option("--erase-us", u.handset.timings.eraseUsPerBlock, "erase time per block, microseconds");
  usbip->add_option("--read-us", u.handset.timings.readUsPerPage, "read time per page, microseconds");
  usbip->add_option("--fail-erase", u.handset.failErase, "erasing these blocks fails, LIST");
  usbip->add_option(
      "--weak-cell", u.handset.weakCells,
      "programming these blocks silently loses one bit of their first page, LIST (BLOCK:K: the next K times)");
  usbip->add_option("--fail-program", u.handset.failProgram, "BLOCK:K, programming BLOCK fails the next K times")
      ->take_all();
  usbip->add_option("--corrupt-read-crc", u.handset.corruptReadCrc,
                    "these read answers (LIST, from 1) carry a wrong CRC");
  usbip->add_option("--drop", u.handset.drop, "KIND:N, the Nth request of KIND gets no answer")->take_all();
  usbip->add_option("--unplug-after", u.handset.unplugAfter, "the second stage leaves the bus after the Nth command");
  usbip->add_flag("--no-crc", u.handset.noCrc, "answers carry 0xFFFFFFFF instead of a CRC");

  InspectArgs i;
  CLI::App* inspect = app.add_subcommand("inspect", "show a flash image: chip, bad blocks, manager block, tables");
  inspect->add_option("--image", i.image, "the image file")->required();
  inspect->add_flag("--json", i.json, "JSON instead of text");
  inspect->add_option("--block", i.block, "dump block N: hex of data and spare of each page");
  inspect->add_option("--page", i.page, "with --block: only page P");
  inspect->add_option("--raw-block", i.rawBlock, "write block N's bytes with spare (page data, then spare)");
  inspect->add_option("--data-block", i.dataBlock, "write block N's data bytes only");
  inspect->add_option("--out", i.out, "file for --raw-block/--data-block (default: stdout)");

  ProgramArgs p;
  CLI::App* program = app.add_subcommand("program", "erase a block of an image and program a file into it");
  program->add_option("--image", p.image, "the image file")->required();
  program->add_option("--block", p.block, "the block")->required();
  program->add_option("--file", p.file, "the bytes, from page 0 (padded with 0xFF)")->required();
  program->add_flag("--raw", p.raw, "the file holds pages with spare (P + S each)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (serial->parsed()) return RunSerial(s);
  if (usbip->parsed()) return RunUsbIp(u);
  if (inspect->parsed()) return RunInspect(i);
  if (program->parsed()) return RunProgram(p);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "handset-sim: %s\n", tarnoset::FailureText(std::current_exception()).c_str());
    return 1;
  }
}
