#include "usb/backends/winusb/winusb_names.h"

#include <algorithm>
#include <cctype>

namespace tarnoset::usb::winusb {
namespace {

// Windows' error codes the backend meets (winerror.h), by number so that
// this file needs no system header.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kBadCommand = 22;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kSemTimeout = 121;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kNoSuchDevice = 433;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kDeviceNotConnected = 1167;
constexpr uint32_t kNotFound = 1168;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool Hex4(const std::string& text, size_t at, uint16_t* value) {
  if (at + 4 > text.size()) return false;
  uint16_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = static_cast<uint16_t>(v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10));
  }
  // Exactly four digits: the next character ends the field.
  if (at + 4 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 4]))) return false;
  *value = v;
  return true;
}

// "NAME(digits)" at `at`; the number, and where the part ends.
bool Numbered(const std::string& path, size_t at, const std::string& name, uint32_t* number, size_t* end) {
  if (path.compare(at, name.size() + 1, name + "(") != 0) return false;
  size_t i = at + name.size() + 1;
  const size_t first = i;
  uint64_t value = 0;
  while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i])) && i - first < 9) {
    value = value * 10 + static_cast<uint64_t>(path[i] - '0');
    ++i;
  }
  if (i == first || i >= path.size() || path[i] != ')') return false;
  *number = static_cast<uint32_t>(value);
  *end = i + 1;
  return true;
}

}  // namespace

bool ParseVidPid(const std::string& id, uint16_t* vendorId, uint16_t* productId) {
  const std::string upper = Upper(id);
  const size_t vid = upper.find("VID_");
  const size_t pid = upper.find("PID_");
  if (vid == std::string::npos || pid == std::string::npos) return false;
  uint16_t v = 0, p = 0;
  if (!Hex4(upper, vid + 4, &v) || !Hex4(upper, pid + 4, &p)) return false;
  *vendorId = v;
  *productId = p;
  return true;
}

bool ParseLocationPath(const std::string& path, std::string* rootHub, std::vector<uint32_t>* ports) {
  const std::string upper = Upper(path);
  const size_t root = upper.find("USBROOT(");
  if (root == std::string::npos || (root != 0 && upper[root - 1] != '#')) return false;
  uint32_t number = 0;
  size_t at = 0;
  if (!Numbered(upper, root, "USBROOT", &number, &at)) return false;
  std::vector<uint32_t> found;
  while (at < upper.size()) {
    if (upper[at] != '#') return false;
    if (!Numbered(upper, at + 1, "USB", &number, &at) || number == 0) return false;
    found.push_back(number);
  }
  if (found.empty()) return false;
  *rootHub = upper.substr(0, upper.find(')', root) + 1);
  *ports = std::move(found);
  return true;
}

std::string BusId(const std::string& rootHub, const std::vector<std::string>& rootHubs,
                  const std::vector<uint32_t>& ports) {
  std::vector<std::string> sorted = rootHubs;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const auto it = std::find(sorted.begin(), sorted.end(), rootHub);
  const size_t bus = static_cast<size_t>(it - sorted.begin()) + 1;
  std::string id = std::to_string(bus);
  for (size_t i = 0; i < ports.size(); ++i) id += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return id;
}

std::string ErrorName(uint32_t code) {
  switch (code) {
    case kFileNotFound: return "ERROR_FILE_NOT_FOUND";
    case kAccessDenied: return "ERROR_ACCESS_DENIED";
    case kInvalidHandle: return "ERROR_INVALID_HANDLE";
    case kNotEnoughMemory: return "ERROR_NOT_ENOUGH_MEMORY";
    case kBadCommand: return "ERROR_BAD_COMMAND";
    case kGenFailure: return "ERROR_GEN_FAILURE";
    case kSharingViolation: return "ERROR_SHARING_VIOLATION";
    case kNotSupported: return "ERROR_NOT_SUPPORTED";
    case kInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case kSemTimeout: return "ERROR_SEM_TIMEOUT";
    case kBusy: return "ERROR_BUSY";
    case kNoSuchDevice: return "ERROR_NO_SUCH_DEVICE";
    case kOperationAborted: return "ERROR_OPERATION_ABORTED";
    case kIoPending: return "ERROR_IO_PENDING";
    case kDeviceNotConnected: return "ERROR_DEVICE_NOT_CONNECTED";
    case kNotFound: return "ERROR_NOT_FOUND";
    default: return "error " + std::to_string(code);
  }
}

TransferStatus StatusOfError(uint32_t code) {
  switch (code) {
    case 0: return TransferStatus::kCompleted;
    // The pipe's PIPE_TRANSFER_TIMEOUT ran out.
    case kSemTimeout: return TransferStatus::kTimedOut;
    case kOperationAborted: return TransferStatus::kCancelled;
    // WinUSB's answer to a STALL handshake.
    case kGenFailure: return TransferStatus::kStalled;
    // What a transfer gets once the device is unplugged.
    case kFileNotFound:
    case kBadCommand:
    case kNoSuchDevice:
    case kDeviceNotConnected: return TransferStatus::kNoDevice;
    default: return TransferStatus::kFailed;
  }
}

FailureKind KindOf(OpenStep step, uint32_t code) {
  if (step == OpenStep::kDriver) return FailureKind::kNoDriver;
  switch (code) {
    // WinUSB lets one handle open a device: another program's comes first.
    case kAccessDenied:
    case kSharingViolation:
    case kBusy: return FailureKind::kBusy;
    case kFileNotFound:
    case kBadCommand:
    case kNoSuchDevice:
    case kDeviceNotConnected: return FailureKind::kGone;
    default: return FailureKind::kOther;
  }
}

}  // namespace tarnoset::usb::winusb
