#include "link/usb/dfu_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/little_endian.h"
#include "common/tick.h"

namespace tarnoset {

using namespace orvask;
using kernel::IoResult;
using kernel::NT_SUCCESS;

DfuClient::DfuClient(kernel::IoManager* io, platform::Waitable stop) : stop_(stop), io_(io) {}

DfuClient::~DfuClient() { CloseDeviceHandle(); }

bool DfuClient::FindDfuDevice(size_t index, std::string* path, std::string* name) {
  if (io_ == nullptr) return false;
  const std::vector<std::string> paths = io_->EnumerateInterfaces(kOrvaskInterfaceClass);
  if (index >= paths.size()) return false;
  *path = paths[index];
  // The setup service's location text is only shown; the interface path says
  // as much here.
  if (name != nullptr) *name = paths[index];
  return true;
}

bool DfuClient::OpenDevicePath(const std::string& path) {
  if (io_ == nullptr) return false;
  return io_->OpenDevice(path, &handle_) == kernel::STATUS_SUCCESS && handle_.IsOpen();
}

void DfuClient::CloseDeviceHandle() {
  configuration_.clear();
  configuration_.shrink_to_fit();
  handle_.Close();
}

// Without an open handle the result is a failure with 0 bytes, so the callers need no check of
// their own.
IoResult DfuClient::Control(uint32_t code, const std::vector<uint8_t>& input, uint8_t* output, size_t outputSize) {
  if (io_ == nullptr || !handle_.IsOpen()) return {kernel::STATUS_DEVICE_NOT_CONNECTED, 0};
  return io_->DeviceIoControl(handle_, code, input, {output, outputSize});
}

bool DfuClient::SetReadTimeout(uint8_t tenths) {
  return NT_SUCCESS(Control(IOCTL_SET_READ_TIMEOUT, {tenths}, nullptr, 0).status);
}

// The answer goes into a local first, so a failed read leaves the earlier descriptor in place.
bool DfuClient::ReadDeviceDescriptor() {
  std::array<uint8_t, 18> answer{};
  const IoResult r = Control(IOCTL_GET_DEVICE_DESCRIPTOR, std::vector<uint8_t>(18, 0), answer.data(), answer.size());
  if (!NT_SUCCESS(r.status) || r.bytes == 0) return false;
  deviceDescriptor_ = answer;
  return true;
}

bool DfuClient::ReadConfiguration(uint8_t index, uint8_t* interfaceString) {
  if (interfaceString != nullptr) *interfaceString = 0;
  // 65535 bytes is the most the 16-bit wTotalLength can announce, so one request is enough.
  std::vector<uint8_t> answer(65535);
  const IoResult r = Control(IOCTL_GET_CONFIGURATION_DESCRIPTORS, {index}, answer.data(), answer.size());
  if (!NT_SUCCESS(r.status) || r.bytes < 9) return false;
  const size_t got = static_cast<size_t>(std::min<uint64_t>(r.bytes, answer.size()));
  // With a total of 27 and 18 bytes received, the last 9 are zero; bytes beyond the total are
  // dropped.
  const uint16_t total = LoadLe16(answer.data() + 2);
  // The copy is wTotalLength bytes; what the answer did not carry is zero.
  configuration_.assign(total, 0);
  std::copy_n(answer.begin(), std::min<size_t>(total, got), configuration_.begin());
  // The configuration header takes 9 bytes, so the next descriptor's type is at 10 (4 means
  // interface) and its iInterface at 9 + 8 = 17.
  if (got > 17 && answer[10] == 4 && answer[17] != 0 && interfaceString != nullptr) *interfaceString = answer[17];
  return true;
}

bool DfuClient::ReadStringDescriptor(uint8_t index, uint16_t language, uint32_t* bytes) {
  // Type 3 is a string descriptor, and 256 matches the size of string_. That buffer is shared by
  // all string reads, so a caller must use one string before asking for the next.
  const SpecifiedDescriptorRequest request{3, 256, index, language};
  const auto packed = request.Pack();
  string_.fill(0);
  const IoResult r = Control(IOCTL_GET_SPECIFIED_DESCRIPTOR, std::vector<uint8_t>(packed.begin(), packed.end()),
                             string_.data(), string_.size());
  if (bytes != nullptr) *bytes = static_cast<uint32_t>(std::min<uint64_t>(r.bytes, string_.size()));
  // The driver reports a failed descriptor read by a count of 0.
  return NT_SUCCESS(r.status) && r.bytes != 0;
}

bool DfuClient::ResetPort() { return NT_SUCCESS(Control(IOCTL_RESET_PORT, {}, nullptr, 0).status); }

bool DfuClient::ReadFunctionalInfo() {
  std::array<uint8_t, 10> answer{};
  const IoResult r = Control(IOCTL_GETFUNCTIONNALDESCRIPTOR, configuration_, answer.data(), answer.size());
  if (!NT_SUCCESS(r.status) || r.bytes == 0) return false;
  functional_ = DfuFunctionalInfo::Unpack(answer);
  return true;
}

bool DfuClient::Detach() { return NT_SUCCESS(Control(IOCTL_DFU_DETACH, configuration_, nullptr, 0).status); }

// With 100 bytes and a wanted size of 64, three calls send 64, 36 and 0 bytes. Position moves by
// what was accepted, so the rest of a partly taken block goes out with the next call. The block
// number goes up even on failure and wraps from 65535 to 0.
bool DfuClient::DownloadBlock(const uint8_t* data, uint32_t total, uint16_t* block, uint32_t* position,
                              uint32_t* size) {
  // The block is what remains, at most the wanted size; at the end it is the
  // zero-length block that ends the download, whatever size was wanted.
  if (*position > total) *position = total;
  *size = std::min(*size, total - *position);
  const uint32_t sent = *size;
  const std::vector<uint8_t> input = DfuTransferInput(
      *block, configuration_, sent > 0 ? std::span<const uint8_t>(data + *position, sent) : std::span<const uint8_t>());
  const IoResult r = Control(IOCTL_DFU_DNLOAD, input, nullptr, 0);
  *size = static_cast<uint32_t>(std::min<uint64_t>(r.bytes, sent));
  *position += *size;
  *block = static_cast<uint16_t>(*block + 1);
  lastBlock_ = *block;
  return NT_SUCCESS(r.status);
}

// Sets the block size for downloads as well as uploads; at 0 both machines refuse to start.
uint32_t DfuClient::UploadSize() const { return std::min<uint32_t>(functional_.wTransferSize, kMaxTransfer); }

bool DfuClient::UploadBlock(uint8_t* buffer, uint32_t* size) {
  const uint32_t room = UploadSize();
  const IoResult r = Control(IOCTL_DFU_UPLOAD, DfuTransferInput(0, configuration_), buffer, room);
  *size = NT_SUCCESS(r.status) ? static_cast<uint32_t>(std::min<uint64_t>(r.bytes, room)) : 0;
  return NT_SUCCESS(r.status);
}

// status_ is overwritten even when the request fails, so the return value must be checked before
// the record is trusted. The timeout is put together low byte first: 10 27 00 (hex) is 0x2710, or
// 10000 ms.
bool DfuClient::ReadStatus() {
  uint8_t answer[6] = {0, 0, 0, 0, 0, 15};
  const IoResult r = Control(IOCTL_DFU_GETSTATUS, configuration_, answer, sizeof answer);
  status_.bStatus = answer[0];
  status_.bwPollTimeout = answer[1] | answer[2] << 8 | answer[3] << 16;
  status_.bState = answer[4];
  status_.iString = answer[5];
  return NT_SUCCESS(r.status);
}

bool DfuClient::ClearStatus() { return NT_SUCCESS(Control(IOCTL_DFU_CLRSTATUS, configuration_, nullptr, 0).status); }

bool DfuClient::ReadState() {
  uint8_t answer = 0;
  const IoResult r = Control(IOCTL_DFU_GETSTATE, configuration_, &answer, 1);
  if (!NT_SUCCESS(r.status) || r.bytes == 0) return false;
  state_ = answer;
  return true;
}

bool DfuClient::AbortTransfer() { return NT_SUCCESS(Control(IOCTL_DFU_ABORT, configuration_, nullptr, 0).status); }

int32_t DfuClient::WaitPollTimeout() {
  // The DFU class allows 0xFFFFFF ms (4.7 hours); no handset needs more than
  // a few seconds. The boot refuses such a device before it comes here.
  const uint32_t wait = std::min(status_.bwPollTimeout, kMaxPollTimeoutMs);
  if (wait == 0) return 1;
  if (stop_ == platform::kNoWaitable) {
    SleepMs(wait);
    return 1;
  }
  // A sleep that a stop ends at once; no busy wait on a timer. Measured on
  // the monotonic clock, not the millisecond tick: a tick count can pass
  // `wait` up to a millisecond early, and a device asked for its status
  // before its poll timeout has run out may go into dfuERROR.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    bool stopped = false;
    if (platform::WaitForAny(&stop_, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)), &stopped)) break;
  }
  return 1;
}

}  // namespace tarnoset
