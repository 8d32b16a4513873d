#pragma once
// Orvask's control interface: how a program finds the driver's devices, the
// device control codes, and the records their buffers carry (packed
// little-endian byte by byte).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/irp.h"
#include "kernel/strings.h"

namespace tarnoset::orvask {

// The device interface class every Orvask device registers.
inline const kernel::Guid kOrvaskInterfaceClass{
    0x2A0BB37D, 0x7676, 0x4393, {0xB6, 0x66, 0x7D, 0xC3, 0x0A, 0x9F, 0x51, 0xE9}};

constexpr uint32_t OrvaskCode(uint32_t function) {
  return kernel::CTL_CODE(kernel::FILE_DEVICE_UNKNOWN, function, kernel::METHOD_BUFFERED, kernel::FILE_ANY_ACCESS);
}

constexpr uint32_t IOCTL_SET_READ_TIMEOUT = OrvaskCode(0x801);
constexpr uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = OrvaskCode(0x802);
constexpr uint32_t IOCTL_GET_CONFIGURATION_DESCRIPTORS = OrvaskCode(0x803);
constexpr uint32_t IOCTL_GET_SPECIFIED_DESCRIPTOR = OrvaskCode(0x804);
constexpr uint32_t IOCTL_GET_STATUSES = OrvaskCode(0x805);
constexpr uint32_t IOCTL_GET_FRAME_INFO = OrvaskCode(0x806);
constexpr uint32_t IOCTL_RESET_PORT = OrvaskCode(0x807);
constexpr uint32_t IOCTL_RESET_DEVICE = OrvaskCode(0x808);
constexpr uint32_t IOCTL_GETFUNCTIONNALDESCRIPTOR = OrvaskCode(0x809);
constexpr uint32_t IOCTL_GET_SET_CONFIGURATION = OrvaskCode(0x80A);
constexpr uint32_t IOCTL_DFU_DETACH = OrvaskCode(0x80B);
constexpr uint32_t IOCTL_DFU_DNLOAD = OrvaskCode(0x80C);
constexpr uint32_t IOCTL_DFU_UPLOAD = OrvaskCode(0x80D);
constexpr uint32_t IOCTL_DFU_GETSTATUS = OrvaskCode(0x80E);
constexpr uint32_t IOCTL_DFU_CLRSTATUS = OrvaskCode(0x80F);
constexpr uint32_t IOCTL_DFU_GETSTATE = OrvaskCode(0x810);
constexpr uint32_t IOCTL_DFU_ABORT = OrvaskCode(0x811);
constexpr uint32_t IOCTL_ABORT_COM = OrvaskCode(0x81C);
static_assert(IOCTL_SET_READ_TIMEOUT == 0x222004 && IOCTL_DFU_ABORT == 0x222044 && IOCTL_ABORT_COM == 0x222070);

// The names of the codes, in table order.
struct ControlCodeName {
  const char* name;
  uint32_t code;
};
std::span<const ControlCodeName> ControlCodeNames();
std::optional<uint32_t> ControlCodeByName(std::string_view name);
const char* NameOfControlCode(uint32_t code);

// The result of IOCTL_GETFUNCTIONNALDESCRIPTOR when its input holds no DFU
// interface.
constexpr int32_t kDfuInterfaceNotFound = static_cast<int32_t>(0x80000000);

// Input of IOCTL_GET_SPECIFIED_DESCRIPTOR: four 32-bit words.
struct SpecifiedDescriptorRequest {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t index = 0;
  uint32_t languageId = 0;

  std::array<uint8_t, 16> Pack() const;
  static SpecifiedDescriptorRequest Unpack(std::span<const uint8_t, 16> bytes);
};

// Output of IOCTL_GET_STATUSES: three 16-bit words.
struct UsbStatuses {
  uint16_t device = 0;
  uint16_t interface0 = 0;
  uint16_t endpoint0 = 0;

  std::array<uint8_t, 6> Pack() const;
  static UsbStatuses Unpack(std::span<const uint8_t, 6> bytes);
};

// Output of IOCTL_GET_FRAME_INFO: three 32-bit words.
struct FrameInfo {
  uint32_t frameLength = 0;
  uint32_t frameNumber = 0;
  uint32_t frameAlterNumber = 0;

  std::array<uint8_t, 12> Pack() const;
  static FrameInfo Unpack(std::span<const uint8_t, 12> bytes);
};

// Output of IOCTL_GETFUNCTIONNALDESCRIPTOR: the DFU functional descriptor in
// aligned fields (byte 3 reserved).
struct DfuFunctionalInfo {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint8_t bmAttributes = 0;
  uint16_t wDetachTimeOut = 0;
  uint16_t wTransferSize = 0;
  uint16_t bcdDFUVersion = 0;

  std::array<uint8_t, 10> Pack() const;
  static DfuFunctionalInfo Unpack(std::span<const uint8_t, 10> bytes);
};

// Input of IOCTL_DFU_DNLOAD and IOCTL_DFU_UPLOAD: the block number, the whole
// configuration descriptor, then (DNLOAD) the data.
std::vector<uint8_t> DfuTransferInput(uint16_t block, std::span<const uint8_t> configuration,
                                      std::span<const uint8_t> data = {});

}  // namespace tarnoset::orvask
