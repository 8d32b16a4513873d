#pragma once
// The typed run events as tarnoset-cli shows them. On a terminal: one
// progress line on stderr that names the phase, with its speed and time
// left, and the whole run's; off a terminal: a plain line per phase and per
// 10 % of it. With --json: one object per event on stdout:
//
//   {"event":"phase","phase":"partition","index":2,"count":3,"name":"rootfs.bin","total_bytes":393316}
//   {"event":"bytes","phase":"partition","phase_done":131072,"phase_total":393316,"run_done":...,
//    "run_total":...,"phase_rate":65536.0,"phase_seconds_left":4.0,"run_rate":...,"run_seconds_left":...}
//   {"event":"block","block":5,"result":"bad-replaced","replacement":1019}
//   {"event":"file","path":".../upload_nand/kernel.bin","bytes":36864}
//   {"event":"erase_area","start":1,"end":2,"first_block":0,"last_block":0,"first_address":0,
//    "last_address":131071,"reaches":["boot-block"]}
//
// Bytes events come once per whole percent of the phase (and at its end);
// block events for bad and failed blocks always, the others with --debug.
// The bad blocks of the final object are gathered from the block events.
// Every call comes from the run's worker thread.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/run_events.h"

namespace tarnoset {

class LineBoard;

class RunPrinter final : public RunEventSink {
 public:
  // `terminal`: stderr is a terminal (a redrawn line instead of plain ones).
  RunPrinter(bool json, bool allBlocks, bool terminal, std::FILE* out, std::FILE* err);

  void OnPhase(const PhaseStart& phase) override;
  void OnBytes(const ByteProgress& progress) override;
  void OnBlock(const BlockOutcome& outcome) override;
  void OnFile(const FileWritten& file) override;
  void OnEraseArea(const EraseArea& area) override;

  // In a run on several handsets: JSON objects carry `handset`, text lines
  // start with it, and on a terminal the progress goes to `row` of `board`.
  void SetHandset(const std::string& handset, LineBoard* board, size_t row);

  // Ends a progress line that is being redrawn, before other text.
  void EndLine();
  // Blocks the run met bad (replaced or not) or failed on, in order.
  std::vector<int32_t> BadBlocks() const { return {bad_.begin(), bad_.end()}; }

 private:
  // The phase and its file or partition name, made printable.
  std::string PhaseLabel() const;
  std::string RawPhaseLabel() const;
  std::string Prefix() const;
  void DrawLine(const ByteProgress& progress);

  bool json_;
  bool allBlocks_;
  bool terminal_;
  std::FILE* out_;
  std::FILE* err_;
  PhaseStart phase_;
  bool inPhase_ = false;
  int32_t lastPercent_ = -1;
  int32_t lastTenth_ = -1;
  bool lineShown_ = false;
  std::set<int32_t> bad_;
  std::string handset_;
  LineBoard* board_ = nullptr;
  size_t row_ = 0;
};

}  // namespace tarnoset
