/*
 * Maps phases and block results to fixed lowercase names.
 */
#include "core/run_events.h"

namespace tarnoset {

const char* PhaseName(RunPhase phase) {
  // Without a default case, compilers that check enum switches can warn about an enumerator that
  // has no name here.
  switch (phase) {
    case RunPhase::kErase: return "erase";
    case RunPhase::kManagerBlock: return "manager-block";
    case RunPhase::kPartition: return "partition";
    case RunPhase::kBootImage: return "boot-image";
    case RunPhase::kReadBack: return "read-back";
  }
  return "unknown";
}

const char* BlockResultName(BlockResult result) {
  switch (result) {
    case BlockResult::kProgrammed: return "programmed";
    case BlockResult::kErased: return "erased";
    case BlockResult::kRead: return "read";
    case BlockResult::kBadReplaced: return "bad-replaced";
    case BlockResult::kBadSkipped: return "bad-skipped";
    case BlockResult::kFailed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, so callers never get
  // null.
  return "unknown";
}

}  // namespace tarnoset
