#pragma once
// English explanations of the results a run can end with, shown beside the
// system's own (Chinese) status text by the CLI and carried by its JSON
// stream. One table, here: the codes mean different things in different
// steps (100 is the IBT on the serial link, the missing second stage on USB,
// and a partition inside an upgrade), so the context of the end picks the
// row. Each link keeps the numbers its callers know (core/engine_policy.h).

#include <cstdint>
#include <string>

#include "core/link_kind.h"
#include "core/work_mode.h"

namespace tarnoset {

struct ResultContext {
  // The preparation's codes are each engine's own.
  LinkKind link = LinkKind::kSerial;
  WorkMode mode = WorkMode::CodeUpgrade;
  int32_t rangeIndex = 0;
  // The preparation passed: the result is the operation phase's own.
  bool operationPhaseReached = false;
  bool stopped = false;
  // The run's bound on the wait for the handset, in seconds (0: none).
  uint32_t waitSeconds = 0;
};

// A sentence for `result` in `context`; never empty ("done" for 0).
std::string ResultExplanation(int32_t result, const ResultContext& context);

}  // namespace tarnoset

namespace tarnoset {

// What is wrong with a partition table file that did not parse: `result`
// of the parser, the text of the partition that ended the parse ("GET
// Partition parameter%02d error, #%d!" or ""), why the file could not be
// read ("" when it could), and whether the parser showed a message of its own.
std::string PartitionTableExplanation(int32_t result, const std::string& partitionError, const std::string& fileError,
                                      bool parserShowedMessage);

}  // namespace tarnoset
