#include "cli/run_printer.h"

#include <algorithm>

#include "cli/json_output.h"
#include "cli/line_board.h"
#include "common/format.h"
#include "common/printable.h"

namespace tarnoset {
namespace {

// Rounds down and stops at 100: 131072 of 393316 bytes gives 33. A phase without bytes counts as
// complete, which also avoids a division by zero.
int32_t Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int32_t>(std::min<uint64_t>(done * 100 / total, 100));
}

// "1:05", or "?" while it cannot be told.
std::string TimeText(double seconds) {
  // A negative time means unknown. Others are rounded to the nearest second, so 64.6 gives "1:05";
  // there is no hours part, so 3725 gives "62:05".
  if (seconds < 0) return "?";
  const auto s = static_cast<long>(seconds + 0.5);
  return Format("%ld:%02ld", s / 60, s % 60);
}

// KiB/s up to what one decimal would show as 1024.0, MiB/s from there.
std::string RateText(double bytesPerSecond) {
  const double kib = bytesPerSecond / 1024;
  if (kib < 1023.95) return Format("%.1f KiB/s", kib);
  return Format("%.1f MiB/s", kib / 1024);
}

// An unknown time becomes null, so that a reader of the JSON never takes a negative number for a
// duration.
Json SecondsOrNull(double seconds) { return seconds < 0 ? Json(nullptr) : Json(seconds); }

bool IsBad(BlockResult result) {
  return result == BlockResult::kBadReplaced || result == BlockResult::kBadSkipped || result == BlockResult::kFailed;
}

}  // namespace

RunPrinter::RunPrinter(bool json, bool allBlocks, bool terminal, std::FILE* out, std::FILE* err)
    : json_(json), allBlocks_(allBlocks), terminal_(terminal), out_(out), err_(err) {}

// The board is not owned and must outlive the printer's use of it. Null means that this printer
// draws its own line.
void RunPrinter::SetHandset(const std::string& handset, LineBoard* board, size_t row) {
  handset_ = handset;
  board_ = board;
  row_ = row;
}

std::string RunPrinter::PhaseLabel() const { return PrintableText(RawPhaseLabel()); }

std::string RunPrinter::RawPhaseLabel() const {
  switch (phase_.phase) {
    case RunPhase::kPartition: return Format("partition %d/%d %s", phase_.index, phase_.count, phase_.name.c_str());
    case RunPhase::kReadBack: {
      // The file's name is enough on a line; the file event has its path.
      const size_t slash = phase_.name.rfind('/');
      return "read-back " + (slash == std::string::npos ? phase_.name : phase_.name.substr(slash + 1));
    }
    case RunPhase::kBootImage: return "boot image " + phase_.name;
    default: return PhaseName(phase_.phase);
  }
}

// The old line is ended before `phase_` changes. Both progress marks go back to -1, a value no
// progress can have, so the new phase's first report is not taken for a repeat.
void RunPrinter::OnPhase(const PhaseStart& phase) {
  EndLine();
  phase_ = phase;
  inPhase_ = true;
  lastPercent_ = -1;
  lastTenth_ = -1;
  if (json_) {
    Json j{{"event", "phase"}, {"phase", PhaseName(phase.phase)}};
    if (phase.count > 0) {
      j["index"] = phase.index;
      j["count"] = phase.count;
    }
    if (!phase.name.empty()) j["name"] = phase.name;
    j["total_bytes"] = phase.totalBytes;
    PrintJsonLine(out_, j, handset_);
  } else if (!terminal_) {
    std::fprintf(err_, "%s%s: %llu bytes\n", Prefix().c_str(), PhaseLabel().c_str(),
                 static_cast<unsigned long long>(phase.totalBytes));
    std::fflush(err_);
  }
}

void RunPrinter::OnBytes(const ByteProgress& progress) {
  if (!inPhase_) return;
  const int32_t percent = Percent(progress.phaseDone, progress.phaseTotal);
  if (json_) {
    // Events within the same percent are dropped: with 393316 bytes in all, 131072 and 132000 both
    // give 33, and only the first is printed.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    PrintJsonLine(out_,
                  Json{{"event", "bytes"},
                       {"phase", PhaseName(phase_.phase)},
                       {"phase_done", progress.phaseDone},
                       {"phase_total", progress.phaseTotal},
                       {"run_done", progress.runDone},
                       {"run_total", progress.runTotal},
                       {"phase_rate", progress.PhaseRate()},
                       {"phase_seconds_left", SecondsOrNull(progress.PhaseSecondsLeft())},
                       {"run_rate", progress.RunRate()},
                       {"run_seconds_left", SecondsOrNull(progress.RunSecondsLeft())}},
                  handset_);
    return;
  }
  if (terminal_) {
    DrawLine(progress);
    return;
  }
  const int32_t tenth = percent / 10;
  // One line per tenth reached: 33 % prints as "30%", and a jump from 9 to 35 % skips the tenths
  // between. Nothing is printed before the first byte, as the phase line has just said as much.
  if (tenth == lastTenth_ || progress.phaseDone == 0) return;
  lastTenth_ = tenth;
  std::fprintf(err_, "%s%s: %d%%, %s, %s left\n", Prefix().c_str(), PhaseLabel().c_str(), tenth * 10,
               RateText(progress.PhaseRate()).c_str(), TimeText(progress.PhaseSecondsLeft()).c_str());
  std::fflush(err_);
}

void RunPrinter::DrawLine(const ByteProgress& progress) {
  const int32_t percent = Percent(progress.phaseDone, progress.phaseTotal);
  std::string line = Format("%s %3d%%  %s  %s left", PhaseLabel().c_str(), percent,
                            RateText(progress.PhaseRate()).c_str(), TimeText(progress.PhaseSecondsLeft()).c_str());
  // The run's part is left out while its total is 0, which Percent would otherwise show as 100 %.
  if (progress.runTotal > 0) {
    line += Format("  | run %3d%%  %s left", Percent(progress.runDone, progress.runTotal),
                   TimeText(progress.RunSecondsLeft()).c_str());
  }
  // With a board the line is handed over and `lineShown_` stays false, so EndLine adds no line
  // break among the board's rows.
  if (board_ != nullptr) {
    board_->Set(row_, line);
    return;
  }
  // The carriage return goes back to the start of the same line, so no line break is written until
  // EndLine.
  line = "\r" + line + "\033[K";  // clears what a longer line left behind
  std::fputs(line.c_str(), err_);
  std::fflush(err_);
  lineShown_ = true;
}

void RunPrinter::OnBlock(const BlockOutcome& outcome) {
  const bool bad = IsBad(outcome.result);
  // Done before the early return, because the final result needs these blocks in text mode too.
  // The set keeps a block met twice only once, and in ascending order.
  if (bad) bad_.insert(outcome.block);
  if (!json_ || (!bad && !allBlocks_)) return;
  Json j{{"event", "block"}, {"block", outcome.block}, {"result", BlockResultName(outcome.result)}};
  // A negative replacement means that there is none, and the key is then left out.
  if (outcome.replacement >= 0) j["replacement"] = outcome.replacement;
  if (outcome.result == BlockResult::kFailed) j["code"] = outcome.code;
  PrintJsonLine(out_, j, handset_);
}

void RunPrinter::OnFile(const FileWritten& file) {
  if (!json_) return;
  PrintJsonLine(out_, Json{{"event", "file"}, {"path", file.path}, {"bytes", file.bytes}}, handset_);
}

void RunPrinter::OnEraseArea(const EraseArea& area) {
  if (json_) {
    Json reaches = Json::array();
    if (area.bootBlock) reaches.push_back("boot-block");
    if (area.eerom) reaches.push_back("eerom");
    if (area.reservoir) reaches.push_back("reservoir");
    PrintJsonLine(out_,
                  Json{{"event", "erase_area"},
                       {"start", area.start},
                       {"end", area.end},
                       {"first_block", area.firstBlock},
                       {"last_block", area.lastBlock},
                       {"first_address", area.firstAddress},
                       {"last_address", area.lastAddress},
                       {"reaches", reaches}},
                  handset_);
    return;
  }
  EndLine();
  std::fprintf(err_, "%serase %s\n", Prefix().c_str(), EraseAreaText(area).c_str());
  std::fflush(err_);
}

std::string RunPrinter::Prefix() const {
  return handset_.empty() ? std::string() : "[" + PrintableText(handset_) + "] ";
}

// Can be called at any time: without an open line it does nothing, so repeated calls add no blank
// lines.
void RunPrinter::EndLine() {
  if (!lineShown_) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  lineShown_ = false;
}

}  // namespace tarnoset
