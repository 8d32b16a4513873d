#pragma once
// DfuBootLink: the boot ROM's single-letter requests carried over DFU. Each
// request is the data of one DFU download, each answer the data of one DFU
// upload; the download and upload machines move them through the device's
// DFU states. The two boot steps of the USB run (ReadTargetInfo,
// LoadRamLoader) are built on BootRomCall.
//
// Used only by the run's worker thread. Every wait honours the device's
// bwPollTimeout and ends early on a stop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/dfu_protocol.h"
#include "core/engine_core.h"
#include "link/usb/dfu_client.h"

namespace tarnoset {

// The boot ROM's request for its SCROM version (DFU only).
inline constexpr uint8_t kRomScromVersion = 'V';

// Results of the operations (1 is success).
inline constexpr int32_t kDfuDone = 1;
inline constexpr int32_t kDfuNotOpen = 100;
inline constexpr int32_t kDfuAlreadyOpen = 101;
inline constexpr int32_t kDfuOpenFailed = 108;
inline constexpr int32_t kDfuNoDeviceDescriptor = 109;
// The configuration, a string or the functional descriptor could not be read.
inline constexpr int32_t kDfuNoDescriptors = 110;
inline constexpr int32_t kDfuRequestFailed = 305;
// The device asked to wait longer than DfuClient::kMaxPollTimeoutMs.
inline constexpr int32_t kDfuPollTooLong = 306;
inline constexpr int32_t kDfuBadArguments = 311;

// The DFU state as the machines track it; 255 ends them as failed.
inline constexpr uint16_t kDfuStateFailed = 255;

// DfuPhase values.
enum DfuPhase : uint16_t {
  kPhaseNone = 255,
  kPhaseMustDetach = 6,
  kPhaseDetached = 7,
  kPhaseUploadFailed = 12,
  kPhaseDownloadFailed = 13,
};

class DfuBootLink {
 public:
  // The boot ROM's payloads carry at most this many data bytes per 'L'.
  static constexpr size_t kMaxLoadBytes = 2048;
  // An upload that goes on past this many bytes is not an answer.
  static constexpr size_t kMaxAnswerBytes = 65536;

  explicit DfuBootLink(std::unique_ptr<DfuClient> client);

  DfuClient& Client() { return *client_; }
  bool Opened() const { return opened_; }
  bool Busy() const { return busy_; }
  uint16_t State() const { return state_; }
  uint16_t Phase() const { return phase_; }

  // 1, 101, 108, 109 or 110.
  int32_t DfuOpen(const std::string& path);
  // 100 when not open, else 1.
  int32_t DfuClose();

  // One request with its argument bytes; for 'P', 'Q' and 'V' the answer is
  // read into `answer` (zero-filled, at most its size; `answerCount` gets
  // the bytes received). 1, 100, 305 or 311.
  int32_t BootRomCall(uint8_t letter, const uint8_t* arguments, size_t argumentCount, size_t expectedAnswer,
                      std::vector<uint8_t>* answer, size_t* answerCount);

  // The final DFU state; 2 (dfuIDLE) is success.
  uint16_t DfuDownload(const uint8_t* payload, uint32_t length);
  uint16_t DfuUpload(std::vector<uint8_t>* received);
  // The start of one turn of either machine: gives up (phase `failedPhase`)
  // after `roundLimit` turns, and reads the device's state when the last
  // step asked for it. False when the machine must end.
  bool BeginRound(uint32_t& rounds, uint32_t roundLimit, uint16_t failedPhase);

  // The boot steps. Failures write their text to the engine's error message
  // and its log and return the failing call's code.
  int32_t ReadTargetInfo(EngineCore& engine);
  // Sends `image` ('S' 0, 'L' in 512-byte pieces, 'S' 0, 'J'); returns the
  // engine's result or the failing call's code.
  int32_t SendRamLoader(EngineCore& engine, const std::vector<uint8_t>& image);
  // The last SendRamLoader got as far as sending 'J': the ROM may have
  // started the loader even when the request then failed (the device goes
  // as the loader starts).
  bool ExecuteSent() const { return executeSent_; }

 private:
  // Waits the last status's bwPollTimeout. False, the machine ended, when
  // the device asked for more than DfuClient::kMaxPollTimeoutMs.
  bool WaitPoll();
  int32_t DownloadFailure() const { return refusedPoll_ != 0 ? kDfuPollTooLong : kDfuRequestFailed; }
  // What a failure's code adds to its text ("" for most).
  std::string FailureNote(int32_t code) const;
  // The reading of a fresh status: the state it gives (255 for an error
  // status).
  void ApplyStatus();
  // The machines' answer to appIDLE and appDETACH.
  void ApplicationState();

  std::unique_ptr<DfuClient> client_;
  bool busy_ = false;
  bool opened_ = false;
  uint16_t state_ = 0;
  uint16_t phase_ = kPhaseNone;
  bool refresh_ = false;
  bool notDone_ = false;
  // The poll timeout that ended the last download, 0 when none did.
  uint32_t refusedPoll_ = 0;
  bool executeSent_ = false;
};

}  // namespace tarnoset
