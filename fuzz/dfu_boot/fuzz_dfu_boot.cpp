// DfuBootLink's machines against a device that answers anything: the state
// bytes, status blocks, upload lengths and accepted counts all come from the
// fuzzer, as does the request. Whatever comes, a request ends (no endless
// round), its result is one of the documented codes, and an answer never
// grows past its expected size.
//
// Input: header (transfer size low and high byte, bmAttributes, request
// selector), then one answer after another as the machines ask: a state
// request takes 2 bytes (ok flag, state), a status request 7 (ok flag and the
// 6 bytes), a download 3 (ok flag, accepted count), an upload 3 (ok flag,
// length), any other request 1 (ok flag). When the bytes run out every
// request fails.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "link/usb/dfu_boot_link.h"

using namespace tarnoset;

namespace {

class ScriptedClient final : public DfuClient {
 public:
  ScriptedClient(const uint8_t* data, size_t size, uint16_t transferSize, uint8_t attributes)
      : DfuClient(nullptr), data_(data), size_(size) {
    functional_.wTransferSize = transferSize;
    functional_.bmAttributes = attributes;
  }

  size_t requests = 0;

  bool FindDfuDevice(size_t, std::string* path, std::string*) override {
    *path = "fuzz";
    return true;
  }
  bool OpenDevicePath(const std::string&) override { return Ok(); }
  void CloseDeviceHandle() override {}
  bool IsOpen() const override { return true; }
  bool SetReadTimeout(uint8_t) override { return Ok(); }
  bool ReadDeviceDescriptor() override { return Ok(); }
  bool ReadConfiguration(uint8_t, uint8_t* interfaceString) override {
    *interfaceString = Byte();
    return Ok();
  }
  bool ReadStringDescriptor(uint8_t, uint16_t, uint32_t* bytes) override {
    if (bytes != nullptr) *bytes = Byte();
    return Ok();
  }
  bool ResetPort() override { return Ok(); }
  bool ReadFunctionalInfo() override { return Ok(); }
  bool Detach() override { return Ok(); }
  bool DownloadBlock(const uint8_t*, uint32_t total, uint16_t* block, uint32_t* position, uint32_t* size) override {
    const bool ok = Ok();
    if (*position > total) std::abort();
    *size = std::min(*size, total - *position);
    const uint32_t accepted = std::min<uint32_t>(Byte() | Byte() << 8, *size);
    *position += accepted;
    *size = accepted;
    ++*block;
    return ok;
  }
  bool UploadBlock(uint8_t* buffer, uint32_t* size) override {
    const bool ok = Ok();
    const uint32_t length = (Byte() | Byte() << 8) % (UploadSize() + 1);
    for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i);
    *size = length;
    return ok;
  }
  bool ReadStatus() override {
    const bool ok = Ok();
    uint8_t b[6];
    for (uint8_t& x : b) x = Byte();
    status_ = DfuStatusRecord{b[0], static_cast<uint32_t>(b[1] | b[2] << 8 | b[3] << 16), b[4], b[5]};
    return ok;
  }
  bool ClearStatus() override { return Ok(); }
  bool ReadState() override {
    const bool ok = Ok();
    state_ = Byte();
    return ok;
  }
  bool AbortTransfer() override { return Ok(); }
  int32_t WaitPollTimeout() override { return 1; }  // the poll time is the device's; no need to sit it out here

 private:
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Ok() {
    ++requests;
    return at_ < size_ && (data_[at_++] & 1) != 0;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Request {
  uint8_t letter;
  size_t arguments;
  size_t expected;
};
constexpr Request kRequests[] = {{'P', 0, 5},  {'Q', 0, 16}, {'V', 0, 8},    {'J', 0, 0},  {'S', 4, 0},
                                 {'D', 20, 0}, {'T', 1, 0},  {'L', 2100, 0}, {'L', 512, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t transferSize = static_cast<uint16_t>(data[0] | data[1] << 8);
  const Request& request = kRequests[data[3] % (sizeof kRequests / sizeof kRequests[0])];
  auto owned = std::make_unique<ScriptedClient>(data + 4, size - 4, transferSize, data[2]);
  ScriptedClient& client = *owned;
  DfuBootLink link(std::move(owned));
  const int32_t opened = link.DfuOpen("fuzz");
  if (opened != kDfuDone && opened != kDfuOpenFailed && opened != kDfuNoDeviceDescriptor &&
      opened != kDfuNoDescriptors) {
    std::abort();
  }
  if (opened != kDfuDone) link.DfuClose();
  if (opened != kDfuDone && link.DfuOpen("fuzz") != kDfuDone) return 0;

  const std::vector<uint8_t> arguments(request.arguments, 0x3C);
  std::vector<uint8_t> answer;
  size_t count = 0;
  const int32_t r =
      link.BootRomCall(request.letter, arguments.data(), arguments.size(), request.expected, &answer, &count);
  if (r != kDfuDone && r != kDfuRequestFailed && r != kDfuPollTooLong) std::abort();
  if (r == kDfuDone && request.expected > 0 && answer.size() != request.expected) std::abort();
  if (count > DfuBootLink::kMaxAnswerBytes) std::abort();
  // Each machine gives up within a bounded number of rounds.
  if (client.requests > 20000) std::abort();
  return 0;
}
