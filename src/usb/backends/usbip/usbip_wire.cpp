#include "usb/backends/usbip/usbip_wire.h"

#include <cstring>

#include "common/format.h"

namespace tarnoset::usb::usbip {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A NUL-padded text field; what follows a NUL is ignored.
std::string Text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// False when the bus id fills its field without an end: no device has one.
bool ParseDevice(const uint8_t* d, ExportedDevice& device) {
  if (std::memchr(d + 256, 0, kBusIdBytes) == nullptr) return false;
  device.path = Text(d, 256);
  device.busId = Text(d + 256, kBusIdBytes);
  device.busnum = Get32(d + 288);
  device.devnum = Get32(d + 292);
  device.speed = Get32(d + 296);
  device.vendorId = Get16(d + 300);
  device.productId = Get16(d + 302);
  device.bcdDevice = Get16(d + 304);
  device.deviceClass = d[306];
  device.deviceSubClass = d[307];
  device.deviceProtocol = d[308];
  device.configurationValue = d[309];
  device.numConfigurations = d[310];
  device.numInterfaces = d[311];
  return true;
}

bool ReadOpHeader(Source& in, uint16_t code, uint32_t& status, std::string& error) {
  uint8_t h[8];
  if (!in.Read(h, sizeof h)) {
    error = "the server closed the connection or sent no reply";
    return false;
  }
  const uint16_t version = Get16(h);
  const uint16_t got = Get16(h + 2);
  status = Get32(h + 4);
  // Servers of protocol 1.1.1 answer with their own version; the code must fit.
  if (got != code) {
    error = Format("not a USB/IP reply (version 0x%04X, code 0x%04X where 0x%04X was expected)", version, got, code);
    return false;
  }
  return true;
}

}  // namespace

bool BufferSource::Read(uint8_t* out, size_t n) {
  if (n > size_ - at_) {
    at_ = size_;
    return false;
  }
  if (n != 0) std::memcpy(out, data_ + at_, n);
  at_ += n;
  return true;
}

std::vector<uint8_t> DevlistRequest() {
  std::vector<uint8_t> out;
  Put16(out, kVersion);
  Put16(out, OP_REQ_DEVLIST);
  Put32(out, 0);
  return out;
}

std::vector<uint8_t> ImportRequest(const std::string& busId) {
  std::vector<uint8_t> out;
  Put16(out, kVersion);
  Put16(out, OP_REQ_IMPORT);
  Put32(out, 0);
  std::vector<uint8_t> id(kBusIdBytes, 0);
  std::memcpy(id.data(), busId.data(), std::min(busId.size(), kBusIdBytes - 1));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::vector<uint8_t> SubmitHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t endpoint,
                                  uint32_t transferFlags, uint32_t length, const uint8_t setup[8]) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes);
  for (uint32_t v : {USBIP_CMD_SUBMIT, seqnum, devid, direction, endpoint, transferFlags, length, 0u, 0u, 0u}) {
    Put32(out, v);
  }
  out.insert(out.end(), setup, setup + 8);
  return out;
}

std::vector<uint8_t> UnlinkHeader(uint32_t seqnum, uint32_t devid, uint32_t unlinkSeqnum) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes);
  for (uint32_t v : {USBIP_CMD_UNLINK, seqnum, devid, 0u, 0u, unlinkSeqnum}) Put32(out, v);
  out.resize(kHeaderBytes, 0);
  return out;
}

bool ReadDevlistReply(Source& in, std::vector<ExportedDevice>& devices, std::string& error) {
  devices.clear();
  uint32_t status = 0;
  if (!ReadOpHeader(in, OP_REP_DEVLIST, status, error)) return false;
  if (status != 0) {
    error = Format("the server refused the device list (status %u)", status);
    return false;
  }
  uint8_t count[4];
  if (!in.Read(count, 4)) {
    error = "the device list ends before its count";
    return false;
  }
  const uint32_t n = Get32(count);
  if (n > kMaxDevices) {
    error = Format("the device list claims %u devices", n);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t d[kDeviceBytes];
    if (!in.Read(d, sizeof d)) {
      error = Format("the device list ends inside device %u of %u", i + 1, n);
      devices.clear();
      return false;
    }
    ExportedDevice device;
    if (!ParseDevice(d, device)) {
      error = Format("device %u of the list has a bus id without its end", i + 1);
      devices.clear();
      return false;
    }
    for (uint32_t k = 0; k < device.numInterfaces; ++k) {
      uint8_t f[4];
      if (!in.Read(f, 4)) {
        error = Format("the device list ends inside the interfaces of %s (%u claimed)", device.busId.c_str(),
                       device.numInterfaces);
        devices.clear();
        return false;
      }
      device.interfaces.push_back({f[0], f[1], f[2]});
    }
    devices.push_back(std::move(device));
  }
  return true;
}

bool ReadImportReply(Source& in, ExportedDevice& device, std::string& error) {
  uint32_t status = 0;
  if (!ReadOpHeader(in, OP_REP_IMPORT, status, error)) return false;
  if (status != 0) {
    error = Format("the server refused the import (status %u: the device is in use, gone or unknown)", status);
    return false;
  }
  uint8_t d[kDeviceBytes];
  if (!in.Read(d, sizeof d)) {
    error = "the import reply ends inside its device record";
    return false;
  }
  if (!ParseDevice(d, device)) {
    error = "the import reply's bus id has no end";
    return false;
  }
  return true;
}

bool ReadRetHeader(Source& in, RetHeader& header, std::string& error) {
  uint8_t h[kHeaderBytes];
  if (!in.Read(h, sizeof h)) {
    error = "the connection ended inside a reply header";
    return false;
  }
  header.command = Get32(h);
  header.seqnum = Get32(h + 4);
  header.devid = Get32(h + 8);
  header.direction = Get32(h + 12);
  header.endpoint = Get32(h + 16);
  header.status = static_cast<int32_t>(Get32(h + 20));
  header.actualLength = Get32(h + 24);
  header.startFrame = Get32(h + 28);
  header.numberOfPackets = Get32(h + 32);
  header.errorCount = Get32(h + 36);
  if (header.command != USBIP_RET_SUBMIT && header.command != USBIP_RET_UNLINK) {
    error = Format("not a USB/IP reply header (command 0x%08X)", header.command);
    return false;
  }
  return true;
}

bool RetSubmitDataBytes(const RetHeader& header, uint32_t direction, uint32_t asked, uint32_t& dataBytes,
                        std::string& error) {
  dataBytes = 0;
  // A non-isochronous transfer: the document says 0xFFFFFFFF, the kernel's
  // server echoes the 0 its client sent. Anything else would bring packet
  // descriptors this client never asked for.
  if (header.numberOfPackets != 0 && header.numberOfPackets != 0xFFFFFFFFu) {
    error = Format("reply %u carries %u isochronous packets", header.seqnum, header.numberOfPackets);
    return false;
  }
  if (header.actualLength > asked) {
    error = Format("reply %u claims %u bytes of a %u-byte transfer", header.seqnum, header.actualLength, asked);
    return false;
  }
  if (direction == USBIP_DIR_IN) dataBytes = header.actualLength;
  return true;
}

}  // namespace tarnoset::usb::usbip
