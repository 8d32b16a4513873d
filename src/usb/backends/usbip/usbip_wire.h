#pragma once
// The USB/IP protocol (the Linux kernel's document, version 1.1.1) as the
// client sends and reads it: every field in network byte order, 8-byte
// operation headers for the list and the import, 0x30-byte headers for the
// URB traffic. Reading never trusts a length: a reply that claims more than
// it sends, or more than was asked, is an error, not a read past a buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset::usb::usbip {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
constexpr uint16_t OP_REP_DEVLIST = 0x0005;
constexpr uint16_t OP_REQ_IMPORT = 0x8003;
constexpr uint16_t OP_REP_IMPORT = 0x0003;
constexpr uint32_t USBIP_CMD_SUBMIT = 1;
constexpr uint32_t USBIP_CMD_UNLINK = 2;
constexpr uint32_t USBIP_RET_SUBMIT = 3;
constexpr uint32_t USBIP_RET_UNLINK = 4;
constexpr uint32_t USBIP_DIR_OUT = 0;
constexpr uint32_t USBIP_DIR_IN = 1;
constexpr size_t kHeaderBytes = 0x30;
constexpr size_t kDeviceBytes = 312;
constexpr size_t kBusIdBytes = 32;
constexpr uint16_t kDefaultPort = 3240;
// More than any server exports; a larger count is garbage.
constexpr uint32_t kMaxDevices = 1024;
// The largest transfer the client starts (and so accepts back).
constexpr uint32_t kMaxTransfer = 16u << 20;

// Linux errno values that travel as URB statuses.
constexpr int32_t kENOENT = -2;
constexpr int32_t kENODEV = -19;
constexpr int32_t kEPIPE = -32;
constexpr int32_t kETIME = -62;
constexpr int32_t kECONNRESET = -104;
constexpr int32_t kESHUTDOWN = -108;
constexpr int32_t kETIMEDOUT = -110;

struct ExportedDevice {
  struct Interface {
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
  };
  std::string path;
  std::string busId;
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t configurationValue = 0;
  uint8_t numConfigurations = 0;
  uint8_t numInterfaces = 0;
  std::vector<Interface> interfaces;  // from the list only

  uint32_t DevId() const { return busnum << 16 | devnum; }
};

// Where reply bytes come from: a socket with a time limit, or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly `n` bytes into `out`, or false (closed, timed out, ended).
  virtual bool Read(uint8_t* out, size_t n) = 0;
};

class BufferSource final : public Source {
 public:
  BufferSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(uint8_t* out, size_t n) override;
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::vector<uint8_t> DevlistRequest();
std::vector<uint8_t> ImportRequest(const std::string& busId);
// CMD_SUBMIT of a non-isochronous transfer (number_of_packets 0, as the
// kernel's client sends it); `setup` is the 8 setup bytes (zero for bulk).
std::vector<uint8_t> SubmitHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t endpoint,
                                  uint32_t transferFlags, uint32_t length, const uint8_t setup[8]);
std::vector<uint8_t> UnlinkHeader(uint32_t seqnum, uint32_t devid, uint32_t unlinkSeqnum);

bool ReadDevlistReply(Source& in, std::vector<ExportedDevice>& devices, std::string& error);
bool ReadImportReply(Source& in, ExportedDevice& device, std::string& error);

struct RetHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t endpoint = 0;
  int32_t status = 0;
  uint32_t actualLength = 0;  // RET_SUBMIT
  uint32_t startFrame = 0;
  uint32_t numberOfPackets = 0;
  uint32_t errorCount = 0;
};
// One reply header of the URB traffic (RET_SUBMIT or RET_UNLINK).
bool ReadRetHeader(Source& in, RetHeader& header, std::string& error);
// A RET_SUBMIT for a transfer of `asked` bytes in `direction`: the number of
// data bytes that follow it, or false when the reply cannot be one.
bool RetSubmitDataBytes(const RetHeader& header, uint32_t direction, uint32_t asked, uint32_t& dataBytes,
                        std::string& error);

}  // namespace tarnoset::usb::usbip
