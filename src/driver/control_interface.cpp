/*
 * Translates between control codes and their names, and between the interface's records and the
 * exact bytes a request's buffer carries. One table serves the name lookups in both directions and
 * the listing. Each record's Pack and Unpack must agree on the offsets, so a change to one needs
 * the same change to the other. The fixed span sizes leave the length check to the caller, who
 * must hold that many bytes before unpacking.
 */
#include "driver/control_interface.h"

#include "common/little_endian.h"

namespace tarnoset::orvask {

namespace {

constexpr ControlCodeName kNames[] = {
    {"IOCTL_SET_READ_TIMEOUT", IOCTL_SET_READ_TIMEOUT},
    {"IOCTL_GET_DEVICE_DESCRIPTOR", IOCTL_GET_DEVICE_DESCRIPTOR},
    {"IOCTL_GET_CONFIGURATION_DESCRIPTORS", IOCTL_GET_CONFIGURATION_DESCRIPTORS},
    {"IOCTL_GET_SPECIFIED_DESCRIPTOR", IOCTL_GET_SPECIFIED_DESCRIPTOR},
    {"IOCTL_GET_STATUSES", IOCTL_GET_STATUSES},
    {"IOCTL_GET_FRAME_INFO", IOCTL_GET_FRAME_INFO},
    {"IOCTL_RESET_PORT", IOCTL_RESET_PORT},
    {"IOCTL_RESET_DEVICE", IOCTL_RESET_DEVICE},
    {"IOCTL_GETFUNCTIONNALDESCRIPTOR", IOCTL_GETFUNCTIONNALDESCRIPTOR},
    {"IOCTL_GET_SET_CONFIGURATION", IOCTL_GET_SET_CONFIGURATION},
    {"IOCTL_DFU_DETACH", IOCTL_DFU_DETACH},
    {"IOCTL_DFU_DNLOAD", IOCTL_DFU_DNLOAD},
    {"IOCTL_DFU_UPLOAD", IOCTL_DFU_UPLOAD},
    {"IOCTL_DFU_GETSTATUS", IOCTL_DFU_GETSTATUS},
    {"IOCTL_DFU_CLRSTATUS", IOCTL_DFU_CLRSTATUS},
    {"IOCTL_DFU_GETSTATE", IOCTL_DFU_GETSTATE},
    {"IOCTL_DFU_ABORT", IOCTL_DFU_ABORT},
    {"IOCTL_ABORT_COM", IOCTL_ABORT_COM},
};

}  // namespace

std::span<const ControlCodeName> ControlCodeNames() { return kNames; }

// Case is ignored, so "ioctl_dfu_abort" gives 0x222044; the prefix is part of the name and must be
// there.
std::optional<uint32_t> ControlCodeByName(std::string_view name) {
  for (const auto& entry : kNames) {
    if (kernel::EqualsNoCase(entry.name, name)) return entry.code;
  }
  return std::nullopt;
}

// Null for a code outside the table, so a caller has to test the result before using it as text.
const char* NameOfControlCode(uint32_t code) {
  for (const auto& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

std::array<uint8_t, 16> SpecifiedDescriptorRequest::Pack() const {
  std::array<uint8_t, 16> bytes{};
  StoreLe32(&bytes[0], type);
  StoreLe32(&bytes[4], size);
  StoreLe32(&bytes[8], index);
  StoreLe32(&bytes[12], languageId);
  return bytes;
}

SpecifiedDescriptorRequest SpecifiedDescriptorRequest::Unpack(std::span<const uint8_t, 16> b) {
  return {LoadLe32(&b[0]), LoadLe32(&b[4]), LoadLe32(&b[8]), LoadLe32(&b[12])};
}

std::array<uint8_t, 6> UsbStatuses::Pack() const {
  std::array<uint8_t, 6> bytes{};
  StoreLe16(&bytes[0], device);
  StoreLe16(&bytes[2], interface0);
  StoreLe16(&bytes[4], endpoint0);
  return bytes;
}

UsbStatuses UsbStatuses::Unpack(std::span<const uint8_t, 6> b) {
  return {LoadLe16(&b[0]), LoadLe16(&b[2]), LoadLe16(&b[4])};
}

std::array<uint8_t, 12> FrameInfo::Pack() const {
  std::array<uint8_t, 12> bytes{};
  StoreLe32(&bytes[0], frameLength);
  StoreLe32(&bytes[4], frameNumber);
  StoreLe32(&bytes[8], frameAlterNumber);
  return bytes;
}

FrameInfo FrameInfo::Unpack(std::span<const uint8_t, 12> b) {
  return {LoadLe32(&b[0]), LoadLe32(&b[4]), LoadLe32(&b[8])};
}

// Byte 3 is skipped and stays zero from the initialiser, which puts the 16-bit fields on even
// offsets: a wTransferSize of 0x0800 is stored as 00 08 at bytes 6 and 7.
std::array<uint8_t, 10> DfuFunctionalInfo::Pack() const {
  std::array<uint8_t, 10> bytes{};
  bytes[0] = bLength;
  bytes[1] = bDescriptorType;
  bytes[2] = bmAttributes;
  StoreLe16(&bytes[4], wDetachTimeOut);
  StoreLe16(&bytes[6], wTransferSize);
  StoreLe16(&bytes[8], bcdDFUVersion);
  return bytes;
}

DfuFunctionalInfo DfuFunctionalInfo::Unpack(std::span<const uint8_t, 10> b) {
  return {b[0], b[1], b[2], LoadLe16(&b[4]), LoadLe16(&b[6]), LoadLe16(&b[8])};
}

// Nothing in the buffer marks where the configuration ends and the data begins. Block 1 with 27
// bytes of configuration and 64 of data gives 93 bytes, the first two 01 00.
std::vector<uint8_t> DfuTransferInput(uint16_t block, std::span<const uint8_t> configuration,
                                      std::span<const uint8_t> data) {
  std::vector<uint8_t> input(2);
  StoreLe16(input.data(), block);
  input.insert(input.end(), configuration.begin(), configuration.end());
  input.insert(input.end(), data.begin(), data.end());
  return input;
}

}  // namespace tarnoset::orvask
