#pragma once
// The typed stream of a run: everything the engine tells about what it is
// doing, in terms a front end renders on its own (the window's bar and block
// grid, a progress line, JSON, a summary). The flash operations report
// phases, bytes and block outcomes through the reporter, the engines their
// status texts and the bar's look; the run controller adds the final
// outcome. RunPicture (core/run_picture.h) draws the stream as the window
// shows it.
//
// Every call is made on the run's worker thread (the final outcome: on the
// thread that ends the run) and must return quickly; none may call back into
// the engine.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class RunPhase : uint8_t {
  kErase,         // erasing the range of an upgrade or an erase run
  kManagerBlock,  // building and writing the manager block
  kPartition,     // programming partition `index` of `count`
  kBootImage,     // programming the boot image into block 0
  kReadBack,      // reading the flash into the file `name`
};

// A short English name of a phase ("erase", "partition", ...).
const char* PhaseName(RunPhase phase);

struct PhaseStart {
  RunPhase phase = RunPhase::kErase;
  int32_t index = 0;  // partition: 1..count; otherwise 0
  int32_t count = 0;
  // Partition: its image file; read-back: the file written; else empty.
  std::string name;
  uint64_t totalBytes = 0;  // the phase's work in bytes of flash
};

// Bytes done and to do, for the current phase and for the whole run, with
// the time since each began. The run's total is known once its plan is
// (0 until then).
struct ByteProgress {
  uint64_t phaseDone = 0;
  uint64_t phaseTotal = 0;
  uint64_t runDone = 0;
  uint64_t runTotal = 0;
  uint32_t phaseElapsedMs = 0;
  uint32_t runElapsedMs = 0;

  // Bytes per second so far (0 before any time has passed).
  double PhaseRate() const { return Rate(phaseDone, phaseElapsedMs); }
  double RunRate() const { return Rate(runDone, runElapsedMs); }
  // Seconds left at the rate so far; negative when it cannot be told yet.
  double PhaseSecondsLeft() const { return SecondsLeft(phaseDone, phaseTotal, PhaseRate()); }
  double RunSecondsLeft() const { return SecondsLeft(runDone, runTotal, RunRate()); }

 private:
  static double Rate(uint64_t done, uint32_t ms) { return ms == 0 ? 0.0 : static_cast<double>(done) * 1000.0 / ms; }
  static double SecondsLeft(uint64_t done, uint64_t total, double rate) {
    if (rate <= 0.0 || total == 0) return -1.0;
    return done >= total ? 0.0 : static_cast<double>(total - done) / rate;
  }
};

enum class BlockResult : uint8_t {
  kProgrammed,   // written (into `replacement` when the block is bad)
  kErased,       // erased (its stand-in `replacement` when the block is bad)
  kRead,         // read back (from `replacement` when the block is bad)
  kBadReplaced,  // a bad block, replaced by `replacement`
  kBadSkipped,   // a bad block without a replacement: passed over
  kFailed,       // the operation on the block failed with `code`
};

const char* BlockResultName(BlockResult result);

struct BlockOutcome {
  int32_t block = 0;
  BlockResult result = BlockResult::kProgrammed;
  int32_t replacement = -1;  // the block that took its place, -1 none
  int32_t code = 0;          // kFailed: the operation's result
};

struct FileWritten {
  std::string path;
  uint64_t bytes = 0;
};

// An area erase once the chip is known: the whole blocks the byte
// addresses round out to, and what those blocks hold besides the area.
struct EraseArea {
  uint32_t start = 0;  // the byte addresses asked for, first and last
  uint32_t end = 0;
  int32_t firstBlock = 0;  // whole blocks firstBlock..lastBlock
  int32_t lastBlock = 0;
  uint32_t firstAddress = 0;  // their bytes, first and last
  uint32_t lastAddress = 0;
  bool bootBlock = false;  // reaches block 0, the boot image
  bool eerom = false;      // reaches the EEROM area (calibration, IMEI)
  bool reservoir = false;  // reaches the reservoir: replacement blocks and the manager block copies
  bool NeedsConfirmation() const { return bootBlock || eerom || reservoir; }
};

// "area 0x00000001..0x00000002 covers whole blocks 0..0 (0x00000000..0x0001FFFF),
// which hold block 0 (the boot image)".
std::string EraseAreaText(const EraseArea& area);

struct RunOutcome {
  int32_t result = 0;
  bool stopped = false;
  std::string message;             // the error message of a failed run, else empty
  std::vector<std::string> files;  // the files the run wrote, in order
};

// A change of the progress bar's look: one field, named by `what`.
struct BarChange {
  enum What : uint8_t { kPosition, kColor, kPercentText, kText };
  What what = kPosition;
  int32_t position = 0;  // kPosition: 0..100
  Rgb color;             // kColor
  bool on = false;       // kPercentText
  std::string text;      // kText
};

// The time shown beside the bar: `ms` since the operation began, or nothing
// (`shown` false).
struct ElapsedTime {
  bool shown = true;
  uint32_t ms = 0;
};

// The block grid: emptied (blocks 0) or laid out for a chip of `blocks`
// blocks of `blockSize` bytes.
struct BlockGridLayout {
  int32_t blocks = 0;
  int32_t blockSize = 0;
};

class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  virtual void OnPhase(const PhaseStart& phase) { (void)phase; }
  virtual void OnBytes(const ByteProgress& progress) { (void)progress; }
  virtual void OnBlock(const BlockOutcome& outcome) { (void)outcome; }
  // Block 0 and the manager block copies are erased, then written, in one
  // step: the erase of `block` went through and its write follows. Its
  // outcome comes after the write.
  virtual void OnBlockErased(int32_t block) { (void)block; }
  virtual void OnFile(const FileWritten& file) { (void)file; }
  virtual void OnEraseArea(const EraseArea& area) { (void)area; }
  virtual void OnFinished(const RunOutcome& outcome) { (void)outcome; }

  // The status line and the chip text, each shown at once.
  virtual void OnStatus(const std::string& text) { (void)text; }
  virtual void OnChip(const std::string& text) { (void)text; }
  virtual void OnBar(const BarChange& change) { (void)change; }
  virtual void OnElapsed(const ElapsedTime& elapsed) { (void)elapsed; }
  virtual void OnBlockGrid(const BlockGridLayout& layout) { (void)layout; }
  // The texts set so far are to be shown (after a message box, a run's
  // first display).
  virtual void OnRefresh() {}
};

}  // namespace tarnoset
