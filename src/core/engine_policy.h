#pragma once
// What the engine does differently on each link, beside what the wire is
// (the link's LinkTraits): how its operations notice the end of a run, how
// much of a failed answer they tell apart, what they write into the debug
// log, texts of its own, the results of the preparation both engines share
// and the order of the run's ending. The engine factory chooses the policy
// of the run's link; every operation reads it from the engine's core.

#include <cstdint>
#include <string>

#include "core/link_kind.h"

namespace tarnoset {

// The results of the preparation steps both engines share once the RAM
// loader answers. Each link keeps the numbers its callers have always had
// (100 is the IBT on the serial link and the missing second stage on USB;
// -8 the NAND parameters on the serial link and the IBT on USB): a result
// is read with the link it came from.
struct PreparationCodes {
  int32_t chipUnknown;         // IdentifyChip failed
  int32_t ibtFailed;           // ReadIbt failed
  int32_t nandParamFailed;     // SetNandParameters failed
  int32_t managerBlockFailed;  // GetManagerBlock failed (not: none on the handset)
};
inline constexpr PreparationCodes kSerialPreparationCodes{-7, 100, -8, -80};
inline constexpr PreparationCodes kUsbPreparationCodes{-7, -8, -9, -80};

struct EnginePolicy {
  // The operations end early once the run's result is no longer 0 (any
  // failure recorded meanwhile ends them as a stop does); otherwise only
  // the stop flag ends them. USB: the result; serial: the stop flag.
  bool endOnResult;
  // A failed write or erase answer, and a failed chip identification, is
  // told apart (no answer, bad magic or status, missing or wrong ECC) with
  // codes and log lines of its own. Otherwise a failed write is 3, 4 or 5
  // and a failed erase 3010. USB tells them apart.
  bool tellAnswerFailuresApart;
  // The operations write their steps into the debug log through the error
  // message, as the USB run reports its progress.
  bool logSteps;
  // An image file that cannot be opened and a manager block copy that
  // cannot be erased are written to the debug log (serial).
  bool logFileAndRecordFailures;
  // An erase range the list does not have fails the run (USB); otherwise
  // nothing is erased and the run succeeds (serial).
  bool unknownEraseRangeFails;

  // Error box and log text of a partition that could not be written
  // (`partition` counted from 1, `code` the partition write's result);
  // null: the partition write's own message stands (USB).
  std::string (*partitionWriteFailed)(int32_t partition, int32_t code);
  // The error message when CMD_SET_NAND_PARAM is not answered.
  const char* setNandParamFailed;

  // The preparation's status line before the IBT is read; null: the line
  // stays as chip identification left it (USB).
  const char* readingIbtStatus;
  PreparationCodes preparation;
  // The ending releases the link before it shows how the run ended (USB:
  // the handset's device is free while an error box waits for the person);
  // otherwise after (serial).
  bool releaseLinkBeforeOutcome;
};

// The standard policy of the engine on a link of `kind`.
const EnginePolicy& EnginePolicyOf(LinkKind kind);

}  // namespace tarnoset
