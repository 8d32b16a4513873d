/*
 * Models a handset on USB from power-on through the boot ROM to the second-stage loader. PowerOn
 * puts the ROM's DFU device on the bus; its gathered downloads become one-letter requests that
 * load words into memory, and 'J' sets off the walk from kRom through kJumping and kGap to
 * kLoader, or to kGone. Nothing moves by itself: callers bring the time, and the transfers and
 * Present call Advance before they look at the stage. The faces and the handset share stage_ and
 * io_ under mutex_, and a face whose stage has passed no longer serves transfers.
 */
#include "sim/usb_handset.h"

#include <algorithm>

#include "common/format.h"
#include "common/little_endian.h"
#include "sim/sim_crc.h"

namespace tarnoset::sim {
namespace {

// After 'J' the ROM leaves the bus once the host has seen the download end
// (the DFU device back in dfuIDLE), or this long after the jump.
constexpr uint64_t kJumpLeaveMs = 1000;
// A download that grows past this is no request of the ROM's.
constexpr size_t kMaxRequest = 16384;
// One 'L' may carry twice the 256 words that its count byte can express, so the byte wraps: 300
// words are announced as 299 & 0xFF, which is 43.
constexpr uint32_t kMaxLoadWords = 512;

Nanos AtMs(uint64_t ms) { return static_cast<Nanos>(ms) * kNanosPerMs; }

// A control answer may be shorter than the host asked for but not longer: asked for 9 bytes of a
// 32-byte descriptor, the device gives the first 9.
std::vector<uint8_t> Limit(std::vector<uint8_t> bytes, uint16_t wLength) {
  if (bytes.size() > wLength) bytes.resize(wLength);
  return bytes;
}

// Widens each character to two bytes, low byte first, which suits ASCII text alone. The first byte
// is the total length, 18 for eight characters, so the text can have at most 126.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

}  // namespace

// The boot ROM's letters carried as DFU downloads; the answers of 'P', 'Q',
// 'V' and 'G' wait for the uploads.
class UsbHandset::RomPayload final : public DfuPayload {
 public:
  explicit RomPayload(UsbHandset& handset) : h_(handset) {}

  // Gathers the blocks of one request until Manifest serves it. A block that would pass the limit
  // throws away what was gathered as well.
  DfuStatus Download(uint16_t, std::span<const uint8_t> data) override {
    if (request_.size() + data.size() > kMaxRequest) {
      request_.clear();
      return DfuStatus::errADDRESS;
    }
    request_.insert(request_.end(), data.begin(), data.end());
    return DfuStatus::OK;
  }

  DfuStatus Manifest() override {
    std::vector<uint8_t> request;
    // Takes the bytes out before serving, so that the next download starts from nothing whatever
    // Serve returns.
    request.swap(request_);
    return Serve(request);
  }

  // Hands out answer_ in steps of length. An answer of 100 bytes read by 64 goes as 64 and 36, and
  // the short block clears it; one of exactly 64 needs a second, empty block to end. A first block
  // rewinds, so an upload broken off can be read again from the start.
  std::vector<uint8_t> Upload(bool first, uint16_t, uint16_t length) override {
    if (first) offset_ = 0;
    const size_t n = std::min<size_t>(length, answer_.size() - std::min(offset_, answer_.size()));
    std::vector<uint8_t> bytes(answer_.begin() + static_cast<ptrdiff_t>(offset_),
                               answer_.begin() + static_cast<ptrdiff_t>(offset_ + n));
    offset_ += n;
    // A short block ends the upload: the answer has gone.
    if (n < length) {
      answer_.clear();
      offset_ = 0;
    }
    return bytes;
  }

  void Aborted() override { request_.clear(); }

  Nanos now = 0;

 private:
  DfuStatus Serve(const std::vector<uint8_t>& request);

  UsbHandset& h_;
  std::vector<uint8_t> request_;
  std::vector<uint8_t> answer_;
  size_t offset_ = 0;
  // Set by 'S' and moved on by 'L'; 'G' and 'J' use it without changing it. It carries over from
  // one request to the next.
  uint32_t address_ = 0;
};

// Serves one gathered request: the first byte picks the case, the case fills event and answer, and
// the end emits the event. A dropped request is still parsed and reported, but it changes neither
// memory, address, stage nor the waiting answer.
DfuStatus UsbHandset::RomPayload::Serve(const std::vector<uint8_t>& request) {
  HandsetIo& io = h_.io_;
  if (request.empty()) return DfuStatus::errTARGET;
  const uint8_t letter = request[0];
  const std::span<const uint8_t> args(request.data() + 1, request.size() - 1);
  const bool drop = io.CountAndCheckDrop({true, letter});
  nlohmann::json event = {{"stage", "rom"},
                          {"via", "dfu"},
                          {"request", std::string(1, static_cast<char>(letter))},
                          {"payload_bytes", request.size()}};
  if (drop) event["dropped"] = true;
  DfuStatus status = DfuStatus::OK;
  std::vector<uint8_t> answer;
  bool answers = false;
  auto malformed = [&](const char* why) {
    event["result"] = why;
    status = DfuStatus::errTARGET;
    if (io.warn) io.warn(Format("boot ROM request '%c': %s", letter, why));
  };
  switch (letter) {
    case 'T':
      if (args.size() != 1) {
        malformed("wrong length");
        break;
      }
      event["timeout"] = args[0];
      break;
    case 'S':
      if (args.size() < 4 || args.size() % 2 != 0) {
        malformed("wrong length");
        break;
      }
      if (!drop) address_ = LoadLe32(args.data());
      event["address"] = Hex32(LoadLe32(args.data()));
      break;
    case 'L': {
      // The count byte holds only the low 8 bits of (words - 1): the
      // payload's length is what counts.
      if (args.size() < 5 || (args.size() - 1) % 4 != 0 || (args.size() - 1) / 4 > kMaxLoadWords) {
        malformed("wrong length");
        break;
      }
      const uint32_t words = static_cast<uint32_t>((args.size() - 1) / 4);
      event["address"] = Hex32(address_);
      event["words"] = words;
      event["count_byte"] = args[0];
      event["count_fits"] = ((words - 1) & 0xFF) == args[0];
      if (((words - 1) & 0xFF) != args[0] && io.warn) io.warn("'L': the count byte does not fit the payload");
      if (drop) break;
      for (uint32_t k = 0; k < words; ++k) {
        h_.memory_.StoreWord(address_, LoadLe32(args.data() + 1 + 4 * k));
        // address_ moves with each word, so 'L' requests in a row fill memory without another 'S':
        // from 0x1000, two words leave it at 0x1008.
        address_ += 4;
      }
      break;
    }
    case 'G': {
      if (args.size() != 1) {
        malformed("wrong length");
        break;
      }
      answers = true;
      // The count byte is one less than the number of words, so 0 reads one word and 255 reads
      // 256, or 1024 bytes.
      const uint32_t words = uint32_t{args[0]} + 1;
      for (uint32_t k = 0; k < words; ++k) {
        uint8_t w[4];
        StoreLe32(w, h_.memory_.ReadWord(address_ + 4 * k));
        answer.insert(answer.end(), w, w + 4);
      }
      break;
    }
    case 'P':
    case 'Q':
    case 'V':
      if (!args.empty()) {
        malformed("wrong length");
        break;
      }
      answers = true;
      if (letter == 'P') answer.assign(std::begin(kProductId), std::end(kProductId));
      if (letter == 'Q') answer.assign(std::begin(kRomInfo), std::end(kRomInfo));
      if (letter == 'V') answer.assign(std::begin(kScromVersion), std::end(kScromVersion));
      break;
    case 'D': {
      bool zero = true;
      for (uint8_t b : args) zero = zero && b == 0;
      event["argument_bytes"] = args.size();
      event["all_zero"] = zero;
      break;
    }
    case 'J': {
      if (!args.empty()) {
        malformed("wrong length");
        break;
      }
      if (drop) break;
      // The jump goes to address_ as it stands, which after an 'L' is past the last stored word
      // unless another 'S' has set it.
      const std::vector<uint8_t> image = h_.memory_.LoadedImage(address_);
      event["address"] = Hex32(address_);
      event["loaded_bytes"] = image.size();
      event["loaded_crc"] = Hex32(LoaderCrc(kCrcStart, image.data(), image.size()));
      if (image.empty()) event["result"] = "no code at the jump address";
      h_.started_ = image;
      h_.stage_ = Stage::kJumping;
      h_.jumpAtMs_ = static_cast<uint64_t>(now / kNanosPerMs);
      break;
    }
    default: malformed("unknown request"); break;
  }
  if (answers && status == DfuStatus::OK && !drop) {
    std::string hex;
    for (uint8_t a : answer) hex += Format("%02X", a);
    event["answer_hex"] = hex;
    answer_ = std::move(answer);
    offset_ = 0;
  }
  if (!event.contains("result")) event["result"] = "ok";
  io.Emit(event, now);
  return status;
}

// The DFU device of one power-on, under the handset's lock.
class UsbHandset::RomFace final : public UsbDeviceModel {
 public:
  RomFace(UsbHandset& handset, std::shared_ptr<DfuDevice> dfu, std::shared_ptr<RomPayload> payload)
      : h_(handset), dfu_(std::move(dfu)), payload_(std::move(payload)) {}

  uint16_t VendorId() const override { return dfu_->VendorId(); }
  uint16_t ProductId() const override { return dfu_->ProductId(); }
  uint8_t InterfaceClass() const override { return dfu_->InterfaceClass(); }
  uint8_t InterfaceSubClass() const override { return dfu_->InterfaceSubClass(); }
  uint8_t InterfaceProtocol() const override { return dfu_->InterfaceProtocol(); }

  ControlAnswer Control(const UsbSetup& setup, std::span<const uint8_t> out, uint64_t nowMs) override {
    std::lock_guard lock(h_.mutex_);
    // Advance comes before Current() because it may end the jump wait and take the ROM off the bus
    // at this very call.
    h_.Advance(nowMs);
    if (!Current()) return ControlAnswer::NoAnswer();
    payload_->now = AtMs(nowMs);
    ControlAnswer answer = dfu_->Control(setup, out, nowMs);
    // Tested after the answer is made, so the transfer that brings the device back to dfuIDLE
    // still gets its answer before the ROM leaves.
    if (h_.stage_ == Stage::kJumping && dfu_->State() == DfuState::dfuIDLE) h_.Leave(nowMs);
    return answer;
  }
  void BusReset(uint64_t nowMs) override {
    std::lock_guard lock(h_.mutex_);
    if (Current()) dfu_->BusReset(nowMs);
  }

 private:
  // A face from an earlier power-on fails on dfu_ even while the new ROM is on the bus.
  bool Current() const { return h_.dfu_ == dfu_ && (h_.stage_ == Stage::kRom || h_.stage_ == Stage::kJumping); }
  UsbHandset& h_;
  const std::shared_ptr<DfuDevice> dfu_;
  const std::shared_ptr<RomPayload> payload_;
};

// The second-stage device: descriptors, and the loader behind its pipes.
class UsbHandset::StageFace final : public UsbDeviceModel {
 public:
  StageFace(UsbHandset& handset, RamLoader* loader) : h_(handset), loader_(loader) {}

  uint16_t VendorId() const override { return h_.options_.stageVendorId; }
  uint16_t ProductId() const override { return h_.options_.stageProductId; }
  uint8_t InterfaceClass() const override { return 0xFF; }
  uint8_t InterfaceSubClass() const override { return 0x00; }
  uint8_t InterfaceProtocol() const override { return 0x00; }

  ControlAnswer Control(const UsbSetup& setup, std::span<const uint8_t>, uint64_t nowMs) override {
    std::lock_guard lock(h_.mutex_);
    h_.Advance(nowMs);
    if (!Current()) return ControlAnswer::NoAnswer();
    // Bits 5 and 6 give the request type; anything but a standard request is stalled, the loader
    // being reached through the bulk pipes alone.
    if ((setup.bmRequestType & 0x60) != 0) return ControlAnswer::Stall();
    const uint8_t recipient = setup.bmRequestType & 0x1F;
    switch (setup.bRequest) {
      case 0:  // GET_STATUS
        if (!setup.DeviceToHost()) break;
        return ControlAnswer::Ack(Limit({0, 0}, setup.wLength));
      case 1:  // CLEAR_FEATURE: endpoint halt, remote wake-up
      case 3:  // SET_FEATURE
        if ((recipient == 2 && setup.wValue == 0) || (recipient == 0 && setup.wValue == 1)) {
          return ControlAnswer::Ack();
        }
        break;
      case 5: return ControlAnswer::Ack();  // SET_ADDRESS
      case 6:
        if (setup.DeviceToHost()) return Descriptor(setup);
        break;
      case 8: return ControlAnswer::Ack(Limit({configuration_}, setup.wLength));
      case 9:
        // Only 0 and 1 are taken: 1 is the value in the one configuration descriptor, 0 means not
        // configured.
        if (setup.wValue > 1) break;
        configuration_ = static_cast<uint8_t>(setup.wValue);
        return ControlAnswer::Ack();
      case 10: return ControlAnswer::Ack(Limit({0}, setup.wLength));
      case 11:
        if (setup.wIndex != 0 || setup.wValue != 0) break;
        return ControlAnswer::Ack();
      default: break;
    }
    return ControlAnswer::Stall();
  }

  void BusReset(uint64_t) override {
    std::lock_guard lock(h_.mutex_);
    configuration_ = 0;
  }

  BulkAnswer BulkOut(uint8_t endpoint, std::span<const uint8_t> data, Nanos now, Nanos carriedAt) override {
    const uint64_t nowMs = static_cast<uint64_t>(now / kNanosPerMs);
    std::lock_guard lock(h_.mutex_);
    h_.Advance(nowMs);
    if (!Current()) return BulkAnswer::Later();
    if (endpoint != 0x02) return BulkAnswer::Stall();
    // The loader has the bytes once the bus has carried them: a command
    // that they complete starts then, and its flash time after.
    if (!data.empty()) loader_->Feed(data.data(), data.size(), std::max(carriedAt, now), 0);
    // A command just fed may have set io_.silent; this second call takes the device off the bus
    // now rather than at the next transfer.
    h_.Advance(nowMs);
    return BulkAnswer::Done();
  }

  BulkAnswer BulkIn(uint8_t endpoint, uint32_t length, Nanos now) override {
    std::lock_guard lock(h_.mutex_);
    h_.Advance(static_cast<uint64_t>(now / kNanosPerMs));
    if (!Current()) return BulkAnswer::Later();
    if (endpoint != 0x81) return BulkAnswer::Stall();
    std::deque<TxChunk>& tx = h_.io_.tx;
    if (tx.empty()) return BulkAnswer::Later();
    if (tx.front().ready > now) return BulkAnswer::Later(tx.front().ready);
    std::vector<uint8_t> bytes;
    // Joins chunks that are ready until length is filled. With 60 and 100 bytes waiting and 128
    // asked for, it sends 60 and 68, and the other 32 stay at the front for the next read.
    while (!tx.empty() && tx.front().ready <= now && bytes.size() < length) {
      TxChunk& chunk = tx.front();
      const size_t take = std::min<size_t>(chunk.bytes.size(), length - bytes.size());
      bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.begin() + static_cast<ptrdiff_t>(take));
      chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<ptrdiff_t>(take));
      if (chunk.bytes.empty()) tx.pop_front();
    }
    return BulkAnswer::Done(std::move(bytes));
  }

 private:
  bool Current() const { return h_.stage_ == Stage::kLoader && h_.loader_.get() == loader_; }

  ControlAnswer Descriptor(const UsbSetup& setup) const {
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    const uint16_t packet = h_.options_.highSpeed ? 512 : 64;
    switch (type) {
      case 1: {
        // Eight bytes here, six for the three ids and four at the end make the 18 in the first
        // byte. The closing 1 and 2 are the string indexes served under type 3.
        std::vector<uint8_t> d{18, 1, 0x00, 0x02, 0, 0, 0, 64};
        for (uint16_t v : {VendorId(), ProductId(), uint16_t{0x0100}}) {
          d.push_back(static_cast<uint8_t>(v));
          d.push_back(static_cast<uint8_t>(v >> 8));
        }
        d.insert(d.end(), {1, 2, 0, 1});
        return ControlAnswer::Ack(Limit(std::move(d), setup.wLength));
      }
      case 2: {
        if (index != 0) break;
        // The total of 32 is 9 for the configuration, 9 for the interface and 7 for each of the
        // two endpoints; it must change with them.
        std::vector<uint8_t> c{9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
        for (uint8_t address : {uint8_t{0x81}, uint8_t{0x02}}) {
          c.insert(c.end(), {7, 5, address, 2, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8), 0});
        }
        return ControlAnswer::Ack(Limit(std::move(c), setup.wLength));
      }
      case 3:
        if (index == 0) return ControlAnswer::Ack(Limit({4, 3, 0x09, 0x04}, setup.wLength));
        if (index == 1) return ControlAnswer::Ack(Limit(StringDescriptor("Tarnoset"), setup.wLength));
        if (index == 2) return ControlAnswer::Ack(Limit(StringDescriptor("Handset loader"), setup.wLength));
        break;
      default: break;
    }
    return ControlAnswer::Stall();
  }

  UsbHandset& h_;
  RamLoader* const loader_;
  uint8_t configuration_ = 0;
};

UsbHandset::UsbHandset(std::unique_ptr<NandFlash> flash, UsbHandsetOptions options)
    : options_(std::move(options)), flash_(std::move(flash)) {}

UsbHandset::~UsbHandset() = default;

// Rebuilds what a power cycle clears. The flash, the faults and the sinks are left alone, so what
// a caller set before lasts. The new dfu_ and loader_ are also what makes faces handed out earlier
// stop being current.
void UsbHandset::PowerOn(uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  io_.tx.clear();
  io_.lastReady = 0;
  io_.seen.clear();
  io_.loaderCommands = 0;
  io_.readAnswers = 0;
  io_.silent = false;
  io_.flashBusy = 0;
  io_.origin = AtMs(nowMs);
  memory_.Clear();
  started_.clear();
  loader_ = std::make_unique<RamLoader>(io_, *flash_);
  dfu_ = std::make_shared<DfuDevice>(options_.dfu);
  payload_ = std::make_shared<RomPayload>(*this);
  dfu_->SetPayload(payload_);
  romFace_ = std::make_shared<RomFace>(*this, dfu_, payload_);
  stageFace_ = std::make_shared<StageFace>(*this, loader_.get());
  stage_ = Stage::kRom;
  io_.Emit({{"stage", "rom"}, {"via", "dfu"}, {"request", "power on"}}, io_.origin);
}

void UsbHandset::PowerOff() {
  std::lock_guard lock(mutex_);
  stage_ = Stage::kOff;
}

void UsbHandset::Leave(uint64_t nowMs) {
  leftAtMs_ = nowMs;
  const bool hung = started_.empty();
  stage_ = hung || options_.noSecondStage ? Stage::kGone : Stage::kGap;
  nlohmann::json event = {{"stage", "rom"}, {"via", "dfu"}, {"request", "left the bus"}};
  if (hung) event["result"] = "nothing to run: the handset hangs";
  io_.Emit(event, AtMs(nowMs));
  if (!hung) loader_->Start(AtMs(nowMs), LoaderFlavour::kUsb);
}

// The caller holds mutex_. The tests run in stage order, so one call can take several steps. The
// gap is counted from the call that noticed the end of the jump wait: a jump at 5000 first looked
// at again at 7000 leaves at 7000, and a stageDelayMs of 300 then runs to 7300.
void UsbHandset::Advance(uint64_t nowMs) {
  if (stage_ == Stage::kJumping && nowMs >= jumpAtMs_ + kJumpLeaveMs) Leave(nowMs);
  if (stage_ == Stage::kGap && nowMs >= leftAtMs_ + options_.stageDelayMs) {
    stage_ = Stage::kLoader;
    io_.Emit({{"stage", "loader"}, {"command", "second stage on the bus"}}, AtMs(nowMs));
  }
  if (stage_ == Stage::kLoader && io_.silent) {
    stage_ = Stage::kGone;
    io_.Emit({{"stage", "loader"}, {"command", "left the bus"}}, AtMs(nowMs));
  }
}

std::shared_ptr<UsbDeviceModel> UsbHandset::Present(uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  Advance(nowMs);
  switch (stage_) {
    case Stage::kRom:
    case Stage::kJumping: return romFace_;
    case Stage::kLoader: return stageFace_;
    default: return nullptr;
  }
}

// Gives the same deadlines that Advance tests, so a call at that time takes the step. UINT64_MAX
// means that no step waits on the clock.
uint64_t UsbHandset::NextChangeMs(uint64_t) {
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::kJumping) return jumpAtMs_ + kJumpLeaveMs;
  if (stage_ == Stage::kGap) return leftAtMs_ + options_.stageDelayMs;
  return UINT64_MAX;
}

Nanos UsbHandset::FlashBusy() {
  std::lock_guard lock(mutex_);
  return io_.flashBusy;
}

UsbHandset::Stage UsbHandset::StageNow() {
  std::lock_guard lock(mutex_);
  return stage_;
}

std::shared_ptr<DfuDevice> UsbHandset::RomDevice() {
  std::lock_guard lock(mutex_);
  return dfu_;
}

std::vector<uint8_t> UsbHandset::StartedImage() {
  std::lock_guard lock(mutex_);
  return started_;
}

// fn runs with the lock held, so no transfer comes between its changes.
void UsbHandset::WithLock(const std::function<void(NandFlash&, HandsetFaults&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(*flash_, io_.faults);
}

void UsbHandset::SetEventSink(EventSink sink) {
  std::lock_guard lock(mutex_);
  io_.events = std::move(sink);
}

void UsbHandset::SetWarningSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  io_.warn = std::move(sink);
}

}  // namespace tarnoset::sim
