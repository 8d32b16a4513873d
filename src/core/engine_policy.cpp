#include "core/engine_policy.h"

#include "common/format.h"

namespace tarnoset {
namespace {

std::string SerialPartitionWriteFailed(int32_t partition, int32_t code) {
  return Format("Write partition_#%d fail, #%d", partition, code);
}

const EnginePolicy kSerialPolicy{
    .endOnResult = false,
    .tellAnswerFailuresApart = false,
    .logSteps = false,
    .logFileAndRecordFailures = true,
    .unknownEraseRangeFails = false,
    .partitionWriteFailed = SerialPartitionWriteFailed,
    .setNandParamFailed = "Set Nanf Flash Parameter fail!",
    .readingIbtStatus = "Get Flash IBT!",
    .preparation = kSerialPreparationCodes,
    .releaseLinkBeforeOutcome = false,
};

const EnginePolicy kUsbPolicy{
    .endOnResult = true,
    .tellAnswerFailuresApart = true,
    .logSteps = true,
    .logFileAndRecordFailures = false,
    .unknownEraseRangeFails = true,
    .partitionWriteFailed = nullptr,
    .setNandParamFailed = "Set Nand Flash Parameter fail!",
    .readingIbtStatus = nullptr,
    .preparation = kUsbPreparationCodes,
    .releaseLinkBeforeOutcome = true,
};

}  // namespace

const EnginePolicy& EnginePolicyOf(LinkKind kind) { return kind == LinkKind::kSerial ? kSerialPolicy : kUsbPolicy; }

}  // namespace tarnoset
