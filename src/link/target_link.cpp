#include "link/target_link.h"

#include "link/frame_codec.h"

namespace tarnoset {
namespace {

const LinkTraits kSerialTraits{
    .purgeBeforeBulk = true,
    .ackAnswers = true,
    .ackLimitMs = 1000,
    .frameLimitMs = 3000,
    .slowFrameLimitMs = 3000,
    .dataLimitMs = 3000,
    .eccLimitMs = 0,
    .crcInWriteCommand = true,
    .eccAfterWrite = false,
    .examineFrameWrite = false,
    .dataPieceBytes = 0,
    .eraseRange = false,
    .writeChunkBytes = 0x10000,
    .retryPauseMs = 200,
};

const LinkTraits kUsbTraits{
    .purgeBeforeBulk = false,
    .ackAnswers = false,
    .ackLimitMs = 3000,
    .frameLimitMs = 3000,
    .slowFrameLimitMs = 5000,
    .dataLimitMs = 3000,
    .eccLimitMs = 5000,
    .crcInWriteCommand = false,
    .eccAfterWrite = true,
    .examineFrameWrite = true,
    .dataPieceBytes = kUsbPieceBytes,
    .eraseRange = true,
    .writeChunkBytes = 0x20000,
    .retryPauseMs = 500,
};

}  // namespace

const LinkTraits& TraitsOf(LinkKind kind) { return kind == LinkKind::kSerial ? kSerialTraits : kUsbTraits; }

}  // namespace tarnoset
