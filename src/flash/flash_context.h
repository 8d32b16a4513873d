#pragma once
// The flash state of one run, held by the engine (UartLoader or UsbLoader)
// and taken by every flash operation: the engine's core (settings, result,
// stop flag, error message), its reporter and its link, the chip found by
// identification, the IBT, the manager block with the whole chip's reservoir
// use, the target partition tables built for this run or read back from
// block 0, and the boot image version.
//
// The operations are written once against this context; the serial and USB
// differences come from the link's traits (what the wire is: time limits,
// the USB range erase, the ECC check, the retry cancels) and from the
// engine's policy (what the engine does on that link: when it ends early,
// what it tells apart and logs, its texts).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_core.h"
#include "core/run_reporter.h"
#include "core/run_view.h"
#include "flash/engine_exchange.h"
#include "flash/manager_block.h"
#include "flash/target_tables.h"
#include "link/flash_chip.h"
#include "link/target_link.h"
#include "link/target_protocol.h"

namespace tarnoset {

// One image compared with its read-back after an upgrade (--verify).
struct ImageCheck {
  std::string name;        // the image file's name
  int32_t partition = -1;  // 0-based; -1 the boot image
  std::string imagePath;   // what was written (the boot image: as patched)
  std::string readBackPath;
  uint64_t bytes = 0;  // compared
  bool equal = false;
  // The first differing byte, its block counted from the partition's start,
  // and that block's place on the flash before bad-block replacement; -1
  // when equal.
  int64_t firstDifferentOffset = -1;
  int32_t firstDifferentBlock = -1;
  int32_t flashBlock = -1;
  // The image could not be read again to be compared (never equal).
  bool imageUnreadable = false;
};

struct FlashContext {
  // `chip` is the engine's FlashChipInfo, filled by chip identification
  // before the first flash operation runs.
  FlashContext(EngineCore& engineCore, TargetLink& targetLink, const FlashChipInfo& chipInfo)
      : core(engineCore), reporter(engineCore.Reporter()), link(targetLink), chip(chipInfo) {}
  FlashContext(const FlashContext&) = delete;
  FlashContext& operator=(const FlashContext&) = delete;

  EngineCore& core;
  RunReporter& reporter;
  TargetLink& link;
  const FlashChipInfo& chip;

  // Read at the start of every run; cleared (every block bad) before.
  Ibt ibt;
  // Asked for after the NAND parameters are set; rebuilt by a code upgrade
  // when not valid. blockUse is its picture of the whole chip (N entries),
  // filled whenever the record is read or built.
  ManagerBlock managerBlock;
  BlockUse blockUse;

  // Built from the partition table file for a code upgrade.
  TargetTableV2 tableV2;
  TargetTableV3 tableV3;
  // Read back from block 0 (the read-back and the erase ranges).
  FlashPartitionTable flashTable;
  // Byte 0xFE of the boot image last programmed or read back.
  int32_t bootImageVersion = 0;
  // The bytes last programmed into block 0 (the patched boot image).
  std::vector<uint8_t> programmedBlock0;
  // The comparisons of --verify, in order.
  std::vector<ImageCheck> imageChecks;

  // An image file named by the partition table, in the data folder. Tables
  // written on Windows may separate folders with '\'.
  std::string ImagePath(const std::string& name) const {
    std::string path = name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return Settings().dataFolder + path;
  }

  // The replacement of block b: the record's entry for the blocks its map
  // describes, the whole chip's picture for those beyond it (chips above
  // 1024 blocks). Only a block of the reservoir counts.
  std::optional<int32_t> Replacement(int32_t block) const {
    if (block < kBlockMapEntries) return ReplacementOf(managerBlock, block, chip.BlockCount);
    return ReplacementIn(blockUse, block, chip.BlockCount);
  }

  const LinkTraits& Traits() const { return link.Traits(); }
  const EnginePolicy& Policy() const { return core.Policy(); }
  bool DebugMode() const { return core.Settings().debugMode; }
  const RunSettings& Settings() const { return core.Settings(); }

  // The run should end early: the serial engine tests its stop flag, the USB
  // engine its result.
  bool Stopping() const { return Policy().endOnResult ? core.Result() != 0 : core.StopRequested(); }
  // Failed or stopped.
  bool Interrupted() const { return core.StopRequested() || core.Result() != 0; }

  // What the exchanges need from the engine (stop test, message pump,
  // elapsed time, waits).
  ExchangeContext Exchange() const { return MakeExchangeContext(core); }
  // Dispatches the window's messages, then sleeps; a stop ends the sleep.
  void PumpAndSleep(uint32_t ms) const;

  // The run's error message. The USB run also reports its steps through it,
  // so setting it does not by itself mean the run failed.
  void Fail(const std::string& text) { core.SetErrorMessage(text); }
  // Sets the run's error message and writes the same text to the debug log.
  void SetMessageAndLog(const std::string& text) {
    core.SetErrorMessage(text);
    reporter.WriteLog(text);
  }

  // The outcome of one block (core/run_events.h); the front ends draw its
  // row from it.
  void ReportBlock(int32_t block, BlockResult result, int32_t replacement = -1, int32_t code = 0) {
    reporter.ReportBlock(BlockOutcome{block, result, replacement == block ? -1 : replacement, code});
  }
};

}  // namespace tarnoset
