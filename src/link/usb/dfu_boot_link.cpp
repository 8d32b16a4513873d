#include "link/usb/dfu_boot_link.h"

#include <algorithm>

#include "common/format.h"
#include "common/little_endian.h"
#include "link/boot_rom_request.h"

namespace tarnoset {
namespace {

constexpr uint16_t kIdle = static_cast<uint16_t>(DfuState::dfuIDLE);
constexpr uint8_t kManifestationTolerant = 0x04;
constexpr int kErrorVisitsAllowed = 3;
constexpr size_t kLoadPieceBytes = 512;

// A device that keeps the machine going round without moving on (a state it
// never leaves, blocks it never takes) is given up after this many rounds
// beyond what the transfer needs.
constexpr uint32_t kSpareRounds = 64;
constexpr uint32_t kRoundsPerBlock = 16;

// Runs before anything is sent; a new request letter needs a case here, or BootRomCall answers
// 311. The answer size is fixed for the letters that are read back, because ReadTargetInfo indexes
// into the answer.
bool ValidShape(uint8_t letter, size_t argumentCount, size_t expectedAnswer) {
  switch (letter) {
    case kRomSetTimeout: return argumentCount == 1;
    case kRomSetAddress: return argumentCount >= 2 && argumentCount <= 8 && argumentCount % 2 == 0;
    case kRomLoad: return argumentCount > 0;
    case kRomExecute: return argumentCount == 0;
    case kRomProductId: return argumentCount == 0 && expectedAnswer == 5;
    case kRomInfo: return argumentCount == 0 && expectedAnswer == 16;
    case kRomScromVersion: return argumentCount == 0 && expectedAnswer == 8;
    case kRomDongle: return argumentCount == 20;
    default: return false;
  }
}

// 'L', the low 8 bits of (word count - 1), the words (the last one padded
// with zero bytes).
std::vector<uint8_t> LoadPayload(const uint8_t* data, size_t n) {
  // Rounds up to whole words: 5 bytes make 2 words, so the count byte is 1 and the payload 10
  // bytes, the last three zero. n must not be 0, which ValidShape ensures. 2048 bytes are 512
  // words and give 255, the same byte as 1024 bytes.
  const size_t words = (n + 3) / 4;
  std::vector<uint8_t> payload{kRomLoad, static_cast<uint8_t>(words - 1)};
  payload.insert(payload.end(), data, data + n);
  payload.resize(2 + words * 4, 0);
  return payload;
}

}  // namespace

DfuBootLink::DfuBootLink(std::unique_ptr<DfuClient> client) : client_(std::move(client)) {}

int32_t DfuBootLink::DfuOpen(const std::string& path) {
  if (opened_) return kDfuAlreadyOpen;
  // Set before the device is tried, so a failed open also needs DfuClose before DfuOpen will run
  // again.
  opened_ = true;
  DfuClient& c = *client_;
  if (!c.OpenDevicePath(path)) return kDfuOpenFailed;
  if (!c.ReadDeviceDescriptor()) {
    c.CloseDeviceHandle();
    return kDfuNoDeviceDescriptor;
  }
  // A device whose descriptors cannot all be read is not opened at all: the
  // boot requests would only fail later, after the whole wait for a second
  // stage that cannot come.
  auto noDescriptors = [&c] {
    c.CloseDeviceHandle();
    return kDfuNoDescriptors;
  };
  uint32_t bytes = 0;
  // String 0 lists the languages: two header bytes, then the first language ID, hence at least 4
  // bytes. The other strings are asked for in that language.
  if (!c.ReadStringDescriptor(0, 0, &bytes)) return noDescriptors();
  const uint16_t language = bytes >= 4 ? LoadLe16(c.StringBuffer().data() + 2) : 0;
  for (const size_t at : {14, 15, 16}) {
    const uint8_t index = c.DeviceDescriptor()[at];
    if (index != 0) c.ReadStringDescriptor(index, language, nullptr);
  }
  uint8_t interfaceString = 0;
  // Must come before ReadFunctionalInfo and the DFU requests, because the client passes this
  // configuration copy along with them.
  if (!c.ReadConfiguration(0, &interfaceString)) return noDescriptors();
  if (interfaceString != 0 && !c.ReadStringDescriptor(interfaceString, language, nullptr)) return noDescriptors();
  if (!c.ReadFunctionalInfo()) return noDescriptors();

  // Without a status answer the device is taken to be running its application: state 0 is appIDLE,
  // and kPhaseMustDetach lets ApplicationState detach it.
  if (!c.ReadStatus()) {
    state_ = 0;
    phase_ = kPhaseMustDetach;
    refresh_ = false;
    return kDfuDone;
  }
  switch (static_cast<DfuState>(c.LastStatus().bState)) {
    case DfuState::appIDLE:
    case DfuState::appDETACH:
      state_ = 0;
      phase_ = kPhaseMustDetach;
      refresh_ = false;
      break;
    case DfuState::dfuERROR: refresh_ = true; break;
    // A transfer left half way is aborted to bring the device back to dfuIDLE. The result is not
    // needed, as each machine starts by reading the state.
    case DfuState::dfuDNLOAD_SYNC:
    case DfuState::dfuDNLOAD_IDLE:
    case DfuState::dfuMANIFEST_SYNC:
    case DfuState::dfuMANIFEST_WAIT_RESET:
    case DfuState::dfuUPLOAD_IDLE: c.AbortTransfer(); break;
    default: refresh_ = true; break;
  }
  return kDfuDone;
}

int32_t DfuBootLink::DfuClose() {
  if (!opened_) return kDfuNotOpen;
  client_->CloseDeviceHandle();
  opened_ = false;
  return kDfuDone;
}

int32_t DfuBootLink::BootRomCall(uint8_t letter, const uint8_t* arguments, size_t argumentCount, size_t expectedAnswer,
                                 std::vector<uint8_t>* answer, size_t* answerCount) {
  if (!opened_) return kDfuNotOpen;
  busy_ = true;
  if (!ValidShape(letter, argumentCount, expectedAnswer) || (argumentCount > 0 && arguments == nullptr)) {
    return kDfuBadArguments;
  }
  if (answerCount != nullptr) *answerCount = 0;
  switch (letter) {
    case kRomSetTimeout: break;  // accepted without sending anything
    case kRomLoad:
      for (size_t at = 0; at < argumentCount; at += kMaxLoadBytes) {
        const std::vector<uint8_t> payload = LoadPayload(arguments + at, std::min(kMaxLoadBytes, argumentCount - at));
        if (DfuDownload(payload.data(), static_cast<uint32_t>(payload.size())) != kIdle) return DownloadFailure();
      }
      break;
    default: {
      std::vector<uint8_t> payload{letter};
      payload.insert(payload.end(), arguments, arguments + argumentCount);
      if (DfuDownload(payload.data(), static_cast<uint32_t>(payload.size())) != kIdle) return DownloadFailure();
      break;
    }
  }
  if (letter == kRomProductId || letter == kRomInfo || letter == kRomScromVersion) {
    std::vector<uint8_t> received;
    if (DfuUpload(&received) != kIdle) return kDfuRequestFailed;
    if (answer != nullptr) {
      // Whatever the device sent, the caller's answer has its expected size:
      // missing bytes read as zero, extra bytes are not kept.
      answer->assign(expectedAnswer, 0);
      std::copy_n(received.begin(), std::min(received.size(), expectedAnswer), answer->begin());
    }
    if (answerCount != nullptr) *answerCount = received.size();
    client_->SetReadTimeout(0);
  }
  if (letter == kRomDongle) client_->SetReadTimeout(0);
  busy_ = false;
  return kDfuDone;
}

// A stalled packet does not end the transfer: the reported state is followed as for OK. Any other
// error status fails the machine, whatever state came with it.
void DfuBootLink::ApplyStatus() {
  const DfuStatusRecord& status = client_->LastStatus();
  const auto code = static_cast<DfuStatus>(status.bStatus);
  if (code != DfuStatus::OK && code != DfuStatus::errSTALLEDPKT) {
    state_ = kDfuStateFailed;
    if (code == DfuStatus::errNOTDONE) notDone_ = true;
  } else {
    state_ = status.bState;
  }
}

// Takes a device out of its application in two rounds. After the detach it sets appDETACH itself,
// without refresh_, so the next round comes straight back here and resets the port. The phase
// changes in between, so a device that shows appIDLE again fails instead of being detached twice.
void DfuBootLink::ApplicationState() {
  if (state_ == static_cast<uint16_t>(DfuState::appIDLE)) {
    if (phase_ != kPhaseMustDetach) {
      state_ = kDfuStateFailed;
    } else if (client_->Detach()) {
      state_ = static_cast<uint16_t>(DfuState::appDETACH);
      phase_ = kPhaseDetached;
    } else {
      state_ = kDfuStateFailed;
    }
    return;
  }
  if (phase_ != kPhaseDetached) {
    state_ = kDfuStateFailed;
    return;
  }
  // The device re-enumerates in DFU mode; this handle no longer reaches it,
  // so the next state read ends the request.
  client_->ResetPort();
  refresh_ = true;
}

uint16_t DfuBootLink::DfuDownload(const uint8_t* payload, uint32_t length) {
  DfuClient& c = *client_;
  const uint32_t blockSize = c.UploadSize();
  // No block size: nothing could ever move.
  if (blockSize == 0) return state_ = kDfuStateFailed;
  const bool tolerant = (c.FunctionalInfo().bmAttributes & kManifestationTolerant) != 0;
  uint32_t position = 0;
  uint16_t block = 0;
  notDone_ = false;
  refresh_ = true;
  state_ = 0;
  int errorVisits = 0;
  bool done = false;
  refusedPoll_ = 0;
  const uint32_t roundLimit = kSpareRounds + kRoundsPerBlock * (length / blockSize + 1);
  uint32_t rounds = 0;

  while (state_ != kDfuStateFailed && !done) {
    if (!BeginRound(rounds, roundLimit, kPhaseDownloadFailed)) break;
    switch (static_cast<DfuState>(state_)) {
      case DfuState::appIDLE:
      case DfuState::appDETACH: ApplicationState(); break;
      case DfuState::dfuIDLE: {
        uint32_t size = blockSize;
        if (!c.DownloadBlock(payload, length, &block, &position, &size)) {
          state_ = static_cast<uint16_t>(DfuState::dfuERROR);
          phase_ = kPhaseDownloadFailed;
        } else {
          refresh_ = true;
        }
        break;
      }
      case DfuState::dfuDNLOAD_SYNC:
        if (!c.ReadStatus()) {
          state_ = static_cast<uint16_t>(DfuState::dfuERROR);
          phase_ = kPhaseDownloadFailed;
        } else {
          ApplyStatus();
        }
        refresh_ = false;
        break;
      case DfuState::dfuDNBUSY:
        if (!WaitPoll()) break;
        c.ReadStatus();
        state_ = static_cast<uint16_t>(DfuState::dfuDNLOAD_IDLE);
        break;
      case DfuState::dfuDNLOAD_IDLE: {
        const bool zeroLength = position >= length;
        uint32_t size = blockSize;
        if (!c.DownloadBlock(payload, length, &block, &position, &size)) {
          state_ = static_cast<uint16_t>(DfuState::dfuERROR);
          phase_ = kPhaseDownloadFailed;
          refresh_ = true;
        } else if (zeroLength && tolerant) {
          state_ = static_cast<uint16_t>(DfuState::dfuMANIFEST_SYNC);
        } else {
          refresh_ = true;
        }
        break;
      }
      case DfuState::dfuMANIFEST_SYNC:
        if (!c.ReadStatus()) {
          state_ = static_cast<uint16_t>(DfuState::dfuERROR);
          phase_ = kPhaseDownloadFailed;
          break;
        }
        ApplyStatus();
        if (state_ == kDfuStateFailed) {
          // The device reported that the download failed. Clear its error so
          // that the next request finds it idle; this one has failed.
          c.ClearStatus();
          break;
        }
        if (!WaitPoll()) break;
        c.ReadStatus();
        if (tolerant) {
          done = true;
          state_ = kIdle;
        }
        break;
      case DfuState::dfuMANIFEST: done = true; break;
      case DfuState::dfuERROR:
        if (!c.ReadStatus()) {
          state_ = kDfuStateFailed;
          phase_ = kPhaseDownloadFailed;
          break;
        }
        ++errorVisits;
        refresh_ = true;
        if (!WaitPoll()) break;
        if (c.LastStatus().bState == static_cast<uint8_t>(DfuState::dfuERROR) && c.ClearStatus()) notDone_ = true;
        if (errorVisits >= kErrorVisitsAllowed) state_ = kDfuStateFailed;
        break;
      default:  // dfuMANIFEST-WAIT-RESET, dfuUPLOAD-IDLE, states the document does not name
        refresh_ = true;
        break;
    }
  }
  return state_;
}

bool DfuBootLink::WaitPoll() {
  const uint32_t poll = client_->LastStatus().bwPollTimeout;
  if (poll > DfuClient::kMaxPollTimeoutMs) {
    refusedPoll_ = poll;
    phase_ = kPhaseDownloadFailed;
    state_ = kDfuStateFailed;
    return false;
  }
  client_->WaitPollTimeout();
  return true;
}

std::string DfuBootLink::FailureNote(int32_t code) const {
  if (code != kDfuPollTooLong) return "";
  return Format(
      "The DFU device asked to wait %u ms before its next status (at most %u ms are waited): a device error.\n",
      refusedPoll_, DfuClient::kMaxPollTimeoutMs);
}

// refresh_ is used up here: a step that sets state_ itself leaves it false, and its choice stands
// for the next round. A state that cannot be read ends the machine at once and leaves phase_ as it
// was.
bool DfuBootLink::BeginRound(uint32_t& rounds, uint32_t roundLimit, uint16_t failedPhase) {
  if (++rounds > roundLimit) {
    phase_ = failedPhase;
    state_ = kDfuStateFailed;
    return false;
  }
  if (refresh_) {
    state_ = client_->ReadState() ? client_->LastState() : kDfuStateFailed;
    refresh_ = false;
    if (state_ == kDfuStateFailed) return false;
  }
  return true;
}

uint16_t DfuBootLink::DfuUpload(std::vector<uint8_t>* received) {
  DfuClient& c = *client_;
  const uint32_t blockSize = c.UploadSize();
  received->clear();
  if (blockSize == 0) return state_ = kDfuStateFailed;
  refresh_ = true;
  state_ = 0;
  bool done = false;
  const uint32_t roundLimit = kSpareRounds + kRoundsPerBlock * (kMaxAnswerBytes / blockSize + 1);
  uint32_t rounds = 0;

  while (state_ != kDfuStateFailed && !done) {
    if (!BeginRound(rounds, roundLimit, kPhaseUploadFailed)) break;
    switch (static_cast<DfuState>(state_)) {
      case DfuState::appIDLE:
      case DfuState::appDETACH: ApplicationState(); break;
      // state_ stays dfuIDLE from block to block, although the device itself moves to
      // dfuUPLOAD-IDLE. Reading it afresh would lead to the default case, which asks for no data
      // and would use up the rounds.
      case DfuState::dfuIDLE: {
        const size_t before = received->size();
        // The answer must end with a short block within the limit. With 4096-byte blocks, 16 full
        // ones reach 65536 bytes and a seventeenth is not asked for, so the upload fails.
        if (before + blockSize > kMaxAnswerBytes) {
          state_ = kDfuStateFailed;
          phase_ = kPhaseUploadFailed;
          break;
        }
        received->resize(before + blockSize);
        uint32_t size = 0;
        const bool ok = c.UploadBlock(received->data() + before, &size);
        // Trims the room made for a full block to what arrived. With 64-byte blocks a 5-byte
        // answer ends at once, while one of exactly 64 bytes takes another, empty block.
        received->resize(before + std::min(size, blockSize));
        if (!ok) {
          state_ = kDfuStateFailed;
          phase_ = kPhaseUploadFailed;
        } else if (size < blockSize) {
          done = true;
          state_ = kIdle;
        }
        // A full block: the answer goes on in the next one.
        break;
      }
      default: refresh_ = true; break;
    }
  }
  return state_;
}

int32_t DfuBootLink::ReadTargetInfo(EngineCore& engine) {
  auto fail = [this, &engine](const std::string& text, int32_t code) {
    engine.SetErrorMessage(text + FailureNote(code));
    engine.Reporter().WriteLog(engine.ErrorMessage());
    return code;
  };
  RunReporter& reporter = engine.Reporter();
  const uint8_t timeout = 0xFF;
  int32_t r = BootRomCall(kRomSetTimeout, &timeout, 1, 0, nullptr, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during set timeout, error code = #%d.\n", r), r);

  std::vector<uint8_t> a;
  r = BootRomCall(kRomProductId, nullptr, 0, 5, &a, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during read product ID, error code = #%d.\n", r), r);
  reporter.WriteLog(Format("\nProduct ID - %02X%02X%02X%02X%02X.\n", a[4], a[3], a[2], a[1], a[0]));

  r = BootRomCall(kRomScromVersion, nullptr, 0, 8, &a, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during read SCROM Version, error code = #%d.\n", r), r);
  reporter.WriteLog(Format("\nSCROM Version - QTV%02X%02X v.%02X.%02X.\n", a[7], a[6], a[5], a[4]));
  reporter.WriteLog(Format("\nChipset Version - %02X%02X.\n", a[1], a[0]));

  r = BootRomCall(kRomInfo, nullptr, 0, 16, &a, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during read SCROM Version, error code = #%d.\n", r), r);

  const std::vector<uint8_t> dongle(20, 0);
  r = BootRomCall(kRomDongle, dongle.data(), dongle.size(), 0, nullptr, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during host dongle response, error code = #%d.\n", r), r);
  return 0;
}

int32_t DfuBootLink::SendRamLoader(EngineCore& engine, const std::vector<uint8_t>& image) {
  auto fail = [this, &engine](const std::string& text, int32_t code) {
    engine.SetErrorMessage(text + FailureNote(code));
    engine.Reporter().WriteLog(engine.ErrorMessage());
    return code;
  };
  executeSent_ = false;
  const uint8_t address[4] = {0, 0, 0, 0};
  int32_t r = BootRomCall(kRomSetAddress, address, 4, 0, nullptr, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during set address, error code = #%d.\n", r), r);

  if (image.size() < kLoadPieceBytes) {
    r = BootRomCall(kRomLoad, image.data(), image.size(), 0, nullptr, nullptr);
    if (r != kDfuDone) return fail(Format("\nError during load command, error code = #%d\n", r), r);
  } else {
    for (size_t at = 0; at < image.size(); at += kLoadPieceBytes) {
      // A stop ends the transfer between two pieces.
      if (engine.Result() != 0) return engine.Result();
      const size_t n = std::min(kLoadPieceBytes, image.size() - at);
      r = BootRomCall(kRomLoad, image.data() + at, n, 0, nullptr, nullptr);
      if (r != kDfuDone) {
        return fail(Format("\nError during load command, error code = #%d, Index: %d / Frame size: %d.\n", r,
                           static_cast<int>(at), static_cast<int>(n)),
                    r);
      }
    }
  }

  r = BootRomCall(kRomSetAddress, address, 4, 0, nullptr, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during set address, error code = #%d.\n", r), r);
  executeSent_ = true;
  r = BootRomCall(kRomExecute, nullptr, 0, 0, nullptr, nullptr);
  if (r != kDfuDone) return fail(Format("\nError during execute command, error code = #%d.\n", r), r);
  return engine.Result();
}

}  // namespace tarnoset
