/*
 * Emulates a USB device with a DFU interface, at run time or in DFU mode. Control is the entry for
 * each request: under the lock it takes over the caller's clock, lets due phases end, looks for an
 * injected fault and hands the request to a standard or DFU handler. The handlers rely on that
 * lock and take none themselves. Block data goes to the payload, whose result waits in pending_
 * until GETSTATUS reports it. There is no timer, so busy and detach phases end only when a later
 * request brings a later time.
 */
#include "sim/dfu/dfu_device.h"

#include <algorithm>

namespace tarnoset::sim {

namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorDfuFunctional = 0x21;

// Standard request codes. They overlap with the DFU class codes (1 is also DFU_DNLOAD), so the
// type bits of bmRequestType have to be checked along with them.
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;

// String indexes start at 1, since index 0 asks for the language list.
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
constexpr uint8_t kStringInterface = 4;

// USB sends the low byte first: 0x0200 becomes 00 02.
void Put16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Each char becomes one 16-bit unit, so "AB" gives 06 03 41 00 42 00. The length has to fit one
// byte, which limits the text to 126 characters.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorString};
  for (char c : text) Put16(bytes, static_cast<uint8_t>(c));
  return bytes;
}

// A host may ask for less than there is, for instance the first 9 bytes of a configuration to
// learn its total length. Shorter data is not padded.
ControlAnswer Truncated(std::vector<uint8_t> bytes, uint16_t wLength) {
  if (bytes.size() > wLength) bytes.resize(wLength);
  return ControlAnswer::Ack(std::move(bytes));
}

}  // namespace

DfuStatus DfuMemory::Download(uint16_t block, std::span<const uint8_t> data) {
  blocks.push_back(Block{block, std::vector<uint8_t>(data.begin(), data.end())});
  return DfuStatus::OK;
}

DfuStatus DfuMemory::Manifest() {
  ++manifests;
  return DfuStatus::OK;
}

// Continues where the last block ended, whatever the block number. With 100 bytes and a length of
// 64 the blocks have 64, 36 and then 0 bytes.
std::vector<uint8_t> DfuMemory::Upload(bool first, uint16_t, uint16_t length) {
  if (first) uploadOffset_ = 0;
  const size_t n = std::min<size_t>(length, uploadData.size() - std::min(uploadOffset_, uploadData.size()));
  std::vector<uint8_t> bytes(uploadData.begin() + static_cast<ptrdiff_t>(uploadOffset_),
                             uploadData.begin() + static_cast<ptrdiff_t>(uploadOffset_ + n));
  uploadOffset_ += n;
  return bytes;
}

// The initialisers read options_ because the parameter has been moved from. State and dfuMode_
// must agree from the start, and the built-in memory is the payload until SetPayload replaces it.
DfuDevice::DfuDevice(DfuDeviceOptions options)
    : options_(std::move(options)),
      memory_(std::make_shared<DfuMemory>()),
      payload_(memory_),
      state_(options_.applicationMode ? DfuState::appIDLE : DfuState::dfuIDLE),
      dfuMode_(!options_.applicationMode) {
  for (const DfuFault& fault : options_.faults) faults_.push_back(ActiveFault{fault});
}

uint8_t DfuDevice::InterfaceProtocol() const {
  std::lock_guard lock(mutex_);
  return dfuMode_ ? 0x02 : 0x01;
}

// The handlers call payload_ without a null check, so it must point to an object.
void DfuDevice::SetPayload(std::shared_ptr<DfuPayload> payload) {
  std::lock_guard lock(mutex_);
  payload_ = std::move(payload);
}

void DfuDevice::AddFault(const DfuFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(ActiveFault{fault});
}

// The state as of the last request or reset: a busy phase whose time is up still shows here until
// the next Control call.
DfuState DfuDevice::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t DfuDevice::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts only requests swallowed by a kNoAnswer fault; stalled ones are answered.
uint64_t DfuDevice::UnansweredRequests() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

DfuStatus DfuDevice::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

uint8_t DfuDevice::Configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::vector<uint8_t> DfuDevice::DeviceDescriptor() const {
  std::vector<uint8_t> d{18, kDescriptorDevice};
  Put16(d, 0x0200);                  // bcdUSB
  d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol at interface level; bMaxPacketSize0
  Put16(d, options_.vendorId);
  Put16(d, options_.productId);
  Put16(d, options_.bcdDevice);
  d.insert(d.end(), {kStringManufacturer, kStringProduct, kStringSerial, 1});
  return d;
}

std::vector<uint8_t> DfuDevice::ConfigurationDescriptor() const {
  // 27 is the total of the three 9-byte descriptors and must follow any change to them. The rest:
  // one interface, configuration value 1, no string, bus powered, 50 units of 2 mA.
  std::vector<uint8_t> c{9, kDescriptorConfiguration, 27, 0, 1, 1, 0, 0x80, 50};
  // The DFU interface: no endpoints of its own; protocol 1 at run time, 2 in DFU mode.
  c.insert(c.end(),
           {9, kDescriptorInterface, 0, 0, 0, 0xFE, 0x01, static_cast<uint8_t>(dfuMode_ ? 2 : 1), kStringInterface});
  c.insert(c.end(), {9, kDescriptorDfuFunctional, options_.attributes});
  Put16(c, options_.detachTimeout);
  Put16(c, options_.transferSize);
  Put16(c, options_.dfuVersion);
  return c;
}

// Finds the first fault due for this request and counts it as used. An entry still skipping or
// used up lets a later one match. The result points into faults_, so it is good only under
// Control's lock.
const DfuFault* DfuDevice::TakeFault(const UsbSetup& setup) {
  const bool classRequest = (setup.bmRequestType & 0x60) == 0x20;
  for (ActiveFault& active : faults_) {
    if (active.fault.bRequest != setup.bRequest || active.fault.classRequest != classRequest) continue;
    // With skip 2 and count 1, only the third matching request is hit. A count of 0 never runs
    // out.
    if (active.seen++ < active.fault.skip) continue;
    if (active.fault.count != 0 && active.hit >= active.fault.count) continue;
    ++active.hit;
    return &active.fault;
  }
  return nullptr;
}

void DfuDevice::Elapse() {
  switch (state_) {
    case DfuState::dfuDNBUSY:
      if (now_ >= busyUntil_) {
        state_ = DfuState::dfuDNLOAD_SYNC;
        // Tells the next GETSTATUS that this block had its busy phase; without it the device would
        // go busy again and again.
        blockDone_ = true;
      }
      break;
    case DfuState::dfuMANIFEST:
      if (now_ >= busyUntil_) {
        manifestDone_ = true;
        // Attribute bit 0x04 marks a device that can still talk after manifestation; others wait
        // for a bus reset.
        state_ = (options_.attributes & 0x04) ? DfuState::dfuMANIFEST_SYNC : DfuState::dfuMANIFEST_WAIT_RESET;
      }
      break;
    case DfuState::appDETACH:
      // No reset came within the detach time, so the device stays in run-time mode.
      if (now_ >= detachUntil_) state_ = DfuState::appIDLE;
      break;
    default: break;
  }
}

ControlAnswer DfuDevice::Control(const UsbSetup& setup, std::span<const uint8_t> out, uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  ++requests_;
  now_ = nowMs;
  // Runs before the request is looked at, so that the handler sees the state as it is at nowMs.
  Elapse();
  const DfuFault* fault = TakeFault(setup);
  // These two faults return before any handler runs, so the request changes neither the DFU state
  // nor the payload.
  if (fault != nullptr && fault->action == DfuFault::Action::kStall) return ControlAnswer::Stall();
  if (fault != nullptr && fault->action == DfuFault::Action::kNoAnswer) {
    ++unanswered_;
    return ControlAnswer::NoAnswer();
  }

  ControlAnswer answer;
  const uint8_t type = setup.bmRequestType & 0x60;
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  // DFU requests must address interface 0. Anything else that is not a standard request is stalled
  // without touching the DFU state.
  if (type == 0x00) {
    answer = Standard(setup, out);
  } else if (type == 0x20 && recipient == 1 && setup.wIndex == 0) {
    switch (setup.bRequest) {
      case DFU_DETACH: answer = Detach(setup); break;
      case DFU_DNLOAD: answer = Dnload(setup, out, fault); break;
      case DFU_UPLOAD: answer = Upload(setup, fault); break;
      case DFU_GETSTATUS: answer = GetStatus(setup); break;
      case DFU_CLRSTATUS: answer = ClrStatus(); break;
      case DFU_GETSTATE: answer = GetState(setup); break;
      case DFU_ABORT: answer = Abort(); break;
      default: answer = StallToError(); break;
    }
  } else {
    answer = ControlAnswer::Stall();
  }
  // Delay and shortening alter only the reply; the handler has already done its work.
  if (fault != nullptr && fault->action == DfuFault::Action::kDelay) answer.delayMs = fault->delayMs;
  if (fault != nullptr && fault->action == DfuFault::Action::kShortAnswer && answer.data.size() > fault->length) {
    answer.data.resize(fault->length);
  }
  return answer;
}

// The reset completes a detach: from appDETACH the device comes back in DFU mode, while from
// appIDLE it only loses its configuration. A pending or reported error is forgotten.
void DfuDevice::BusReset(uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  now_ = nowMs;
  configuration_ = 0;
  pending_ = DfuStatus::OK;
  status_ = DfuStatus::OK;
  if (state_ == DfuState::appIDLE) return;
  // A reset during appDETACH enters DFU mode; the boot ROM stays in it.
  dfuMode_ = true;
  state_ = DfuState::dfuIDLE;
}

// Each refused request breaks out to the stall at the end, which, unlike StallToError, leaves the
// DFU state alone.
ControlAnswer DfuDevice::Standard(const UsbSetup& setup, std::span<const uint8_t>) {
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  switch (setup.bRequest) {
    case kGetStatus: {
      if (!setup.DeviceToHost()) break;
      uint16_t word = 0;
      // Only the device has a status word to report; interface 0 and endpoint 0 answer 0. The mask
      // drops the direction bit, so 0x80 also means endpoint 0.
      if (recipient == 0)
        word = options_.deviceStatus;
      else if (recipient == 1 && setup.wIndex != 0)
        break;
      else if (recipient == 2 && (setup.wIndex & 0x7F) != 0)
        break;
      else if (recipient > 2)
        break;
      return Truncated({static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)}, setup.wLength);
    }
    case kGetDescriptor:
      if (setup.DeviceToHost()) return GetDescriptor(setup);
      break;
    case kSetConfiguration:
      if (recipient != 0 || setup.wValue > 1) break;
      configuration_ = static_cast<uint8_t>(setup.wValue);
      return ControlAnswer::Ack();
    case kGetConfiguration: return Truncated({configuration_}, setup.wLength);
    case kSetInterface:
      if (recipient != 1 || setup.wIndex != 0 || setup.wValue != 0) break;
      return ControlAnswer::Ack();
    case kGetInterface:
      if (recipient != 1 || setup.wIndex != 0) break;
      return Truncated({0}, setup.wLength);
    // Acknowledged without being stored, as no handler here depends on the address.
    case kSetAddress: return ControlAnswer::Ack();
    case kClearFeature:
    case kSetFeature:
      // Only the device's remote wake-up feature (1) and endpoint 0's halt (0).
      if ((recipient == 0 && setup.wValue == 1) || (recipient == 2 && setup.wValue == 0)) return ControlAnswer::Ack();
      break;
    default: break;
  }
  return ControlAnswer::Stall();
}

ControlAnswer DfuDevice::GetDescriptor(const UsbSetup& setup) const {
  const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.wValue);
  switch (type) {
    case kDescriptorDevice: return Truncated(DeviceDescriptor(), setup.wLength);
    case kDescriptorConfiguration:
      if (index != 0) break;
      return Truncated(ConfigurationDescriptor(), setup.wLength);
    case kDescriptorDfuFunctional: {
      const std::vector<uint8_t> config = ConfigurationDescriptor();
      // The functional descriptor starts at 18, behind the 9 bytes each of configuration and
      // interface.
      return Truncated(std::vector<uint8_t>(config.begin() + 18, config.end()), setup.wLength);
    }
    case kDescriptorString:
      switch (index) {
        // The language list with its single entry 0x0409, US English.
        case 0: return Truncated({4, kDescriptorString, 0x09, 0x04}, setup.wLength);
        case kStringManufacturer: return Truncated(StringDescriptor(options_.manufacturer), setup.wLength);
        case kStringProduct: return Truncated(StringDescriptor(options_.product), setup.wLength);
        case kStringSerial: return Truncated(StringDescriptor(options_.serialNumber), setup.wLength);
        case kStringInterface: return Truncated(StringDescriptor(options_.interfaceName), setup.wLength);
        default: break;
      }
      break;
    default: break;
  }
  return ControlAnswer::Stall();
}

// A request that the state does not allow: stalled, and in DFU mode the
// device enters dfuERROR with errSTALLEDPKT.
ControlAnswer DfuDevice::StallToError() {
  // The error stays until DFU_CLRSTATUS or a bus reset. At run time there is no error state, and a
  // detach under way is given up instead.
  if (dfuMode_) {
    state_ = DfuState::dfuERROR;
    status_ = DfuStatus::errSTALLEDPKT;
  } else {
    state_ = DfuState::appIDLE;
  }
  return ControlAnswer::Stall();
}

ControlAnswer DfuDevice::Detach(const UsbSetup& setup) {
  switch (state_) {
    case DfuState::appIDLE:
      state_ = DfuState::appDETACH;
      // The shorter time wins: a wValue of 1000 against a detachTimeout of 255 gives 255 ms.
      detachUntil_ = now_ + std::min(setup.wValue, options_.detachTimeout);
      return ControlAnswer::Ack();
    default: return StallToError();
  }
}

// Accepts a block or, with length 0, the end of the download. The request is acknowledged even if
// the payload failed; the host learns of it from the next GETSTATUS. An injected error replaces
// only the status, so the payload still gets the data.
ControlAnswer DfuDevice::Dnload(const UsbSetup& setup, std::span<const uint8_t> out, const DfuFault* fault) {
  const bool canDnload = (options_.attributes & 0x01) != 0;
  const bool injected = fault != nullptr && fault->action == DfuFault::Action::kDfuError;
  switch (state_) {
    case DfuState::dfuIDLE:
    case DfuState::dfuDNLOAD_IDLE: {
      if (!canDnload || setup.DeviceToHost() || setup.wLength > options_.transferSize) return StallToError();
      if (setup.wLength == 0) {
        // An end of download with no block before it is refused.
        if (state_ == DfuState::dfuIDLE) return StallToError();
        const DfuStatus manifest = payload_->Manifest();
        pending_ = injected ? fault->status : manifest;
        manifestDone_ = false;
        state_ = DfuState::dfuMANIFEST_SYNC;
        return ControlAnswer::Ack();
      }
      // The data stage can be shorter than wLength, and first() must not reach beyond it.
      const size_t length = std::min<size_t>(setup.wLength, out.size());
      const DfuStatus result = payload_->Download(setup.wValue, out.first(length));
      pending_ = injected ? fault->status : result;
      // Opens a new busy phase for this block, whatever the one before left behind.
      blockDone_ = false;
      state_ = DfuState::dfuDNLOAD_SYNC;
      return ControlAnswer::Ack();
    }
    default: return StallToError();
  }
}

ControlAnswer DfuDevice::Upload(const UsbSetup& setup, const DfuFault* fault) {
  const bool canUpload = (options_.attributes & 0x02) != 0;
  switch (state_) {
    case DfuState::dfuIDLE:
    case DfuState::dfuUPLOAD_IDLE: {
      if (!canUpload || !setup.DeviceToHost() || setup.wLength > options_.transferSize) return StallToError();
      // Unlike in Dnload, the error shows at once as a stall, and the payload is not asked.
      if (fault != nullptr && fault->action == DfuFault::Action::kDfuError) {
        state_ = DfuState::dfuERROR;
        status_ = fault->status;
        return ControlAnswer::Stall();
      }
      // Coming from dfuIDLE marks the first block, so the payload starts over. If the data is an
      // exact multiple of the block size, an empty block ends the upload: 128 bytes at 64 take
      // three requests.
      std::vector<uint8_t> data = payload_->Upload(state_ == DfuState::dfuIDLE, setup.wValue, setup.wLength);
      if (data.size() > setup.wLength) data.resize(setup.wLength);
      // A short block ends the upload.
      state_ = data.size() < setup.wLength ? DfuState::dfuIDLE : DfuState::dfuUPLOAD_IDLE;
      return ControlAnswer::Ack(std::move(data));
    }
    default: return StallToError();
  }
}

// Not just a query: it moves a download along and reports the state after the move. With a busy
// phase of 10 ms, the first call after a block answers dfuDNBUSY, and a call at least 10 ms later
// answers dfuDNLOAD_IDLE. Without that phase the first call already gives dfuDNLOAD_IDLE.
ControlAnswer DfuDevice::GetStatus(const UsbSetup& setup) {
  if (!setup.DeviceToHost()) return StallToError();
  uint32_t pollTimeout = 0;
  switch (state_) {
    case DfuState::appIDLE:
    case DfuState::appDETACH:
    case DfuState::dfuIDLE:
    case DfuState::dfuDNLOAD_IDLE:
    case DfuState::dfuUPLOAD_IDLE:
    case DfuState::dfuERROR: break;
    case DfuState::dfuDNLOAD_SYNC:
      // The error held back by Dnload surfaces here, and this same answer already carries it along
      // with dfuERROR.
      if (pending_ != DfuStatus::OK) {
        status_ = pending_;
        pending_ = DfuStatus::OK;
        state_ = DfuState::dfuERROR;
      } else if (options_.busyPhase && !blockDone_) {
        state_ = DfuState::dfuDNBUSY;
        pollTimeout = options_.pollTimeoutMs;
        busyUntil_ = now_ + pollTimeout;
      } else {
        state_ = DfuState::dfuDNLOAD_IDLE;
      }
      break;
    case DfuState::dfuMANIFEST_SYNC:
      // A device without attribute 0x04 passes through dfuMANIFEST even when manifestPhase is off.
      // Its wait is then 0, so the next request finds it in dfuMANIFEST_WAIT_RESET. A device with
      // the bit goes back to dfuIDLE.
      if (pending_ != DfuStatus::OK) {
        status_ = pending_;
        pending_ = DfuStatus::OK;
        state_ = DfuState::dfuERROR;
      } else if (!manifestDone_ && (options_.manifestPhase || !(options_.attributes & 0x04))) {
        state_ = DfuState::dfuMANIFEST;
        pollTimeout = options_.manifestPhase ? options_.pollTimeoutMs : 0;
        busyUntil_ = now_ + pollTimeout;
      } else {
        state_ = DfuState::dfuIDLE;
      }
      break;
    case DfuState::dfuDNBUSY:
    case DfuState::dfuMANIFEST:
    case DfuState::dfuMANIFEST_WAIT_RESET:
      // Busy: the host was told to wait bwPollTimeout first.
      return StallToError();
  }
  // Status, 24-bit poll time with the low byte first (300 ms is 2C 01 00), state, and no string.
  std::vector<uint8_t> answer{static_cast<uint8_t>(status_),          static_cast<uint8_t>(pollTimeout),
                              static_cast<uint8_t>(pollTimeout >> 8), static_cast<uint8_t>(pollTimeout >> 16),
                              static_cast<uint8_t>(state_),           0};
  return Truncated(std::move(answer), setup.wLength);
}

// The way out of dfuERROR without a bus reset. In any other DFU-mode state the request is itself
// an error and leads into dfuERROR.
ControlAnswer DfuDevice::ClrStatus() {
  switch (state_) {
    case DfuState::dfuERROR:
      status_ = DfuStatus::OK;
      state_ = DfuState::dfuIDLE;
      return ControlAnswer::Ack();
    default: return StallToError();
  }
}

// Reads the state without moving a download along: after a block it keeps answering dfuDNLOAD_SYNC
// until GETSTATUS is used.
ControlAnswer DfuDevice::GetState(const UsbSetup& setup) {
  if (!setup.DeviceToHost()) return StallToError();
  switch (state_) {
    case DfuState::dfuDNBUSY:
    case DfuState::dfuMANIFEST:
    case DfuState::dfuMANIFEST_WAIT_RESET: return StallToError();
    default: return Truncated({static_cast<uint8_t>(state_)}, setup.wLength);
  }
}

// Accepted only between blocks. After a block the host needs GETSTATUS to reach dfuDNLOAD_IDLE
// first; an abort in dfuDNLOAD_SYNC ends in dfuERROR, and the payload is not told.
ControlAnswer DfuDevice::Abort() {
  switch (state_) {
    case DfuState::dfuIDLE:
    case DfuState::dfuDNLOAD_IDLE:
    case DfuState::dfuUPLOAD_IDLE:
      state_ = DfuState::dfuIDLE;
      payload_->Aborted();
      return ControlAnswer::Ack();
    default: return StallToError();
  }
}

}  // namespace tarnoset::sim
