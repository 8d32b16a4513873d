#include "link/uart/uart_boot.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <initializer_list>

#include "common/files.h"
#include "common/resource.h"
#include "common/tick.h"

namespace tarnoset {
namespace {

constexpr uint32_t kAckLimitMs = 1000;
constexpr uint32_t kReadLimitMs = 2000;

// Gathers letter and arguments so they leave in one SerialWrite. The callers ignore the result: a
// request that did not get out shows up as a missing answer.
bool Write(SerialPort& port, std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> piece(bytes);
  return port.SerialWrite(piece.data(), piece.size());
}

bool Acked(SerialPort& port) { return port.WaitForByte(kRomAck, kAckLimitMs) == 1; }

// Reads and drops an answer of `n` raw bytes.
bool Answered(SerialPort& port, size_t n) {
  // Bounds `n`: the longest answer read here is the 16 bytes that follow kRomInfo.
  std::array<uint8_t, 16> scratch{};
  return port.ReadExact(scratch.data(), n, kReadLimitMs) == 1;
}

}  // namespace

int32_t OpenPort(SerialPort& port, const std::string& portName, const StatusSink& showStatus) {
  auto status = [&](const char* text) {
    if (showStatus) showStatus(text);
  };
  std::string path;
  uint32_t number = 0;
  if (!PortDevicePath(portName, path, number)) {
    status("Open COMPort Fail");
    return -3001;
  }
  port.SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit});
  port.SetDevice(path, number);
  if (!port.OpenDevice()) {
    status("Open COMPort Fail");
    return -3001;
  }
  // The boot ROM talks 8E1.
  port.SetLineSettings(LineSettings{115200, 8, kEvenParity, kOneStopBit});
  if (!port.IsOpen()) {
    status("Set CommState Error!");
    return -3003;
  }
  port.ApplyLine();
  port.PurgeInput();
  port.SetQueueSizes(kRunQueueBytes, kRunQueueBytes);
  return 0;
}

int32_t ClosePort(SerialPort& port) {
  port.PurgeInput();
  port.CloseDevice();
  return 0;
}

int32_t ConnectBootRom(SerialPort& port, uint32_t limitMs) {
  port.PurgeInput();
  if (port.StopRequested()) return 1;
  const uint32_t start = TickCount();
  for (;;) {
    // Without a limit the handset may be switched on at any moment.
    uint32_t wait = UINT32_MAX;
    if (limitMs != 0) {
      const uint32_t passed = TicksSince(start);
      if (passed >= limitMs) return kBootRomSilent;
      wait = limitMs - passed;
    }
    if (port.WaitForInput(wait)) {
      std::array<uint8_t, 9> group{};
      const size_t n = port.ReadQueued(group.data(), group.size());
      if (std::find(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(n), kRomAnnounce) !=
          group.begin() + static_cast<std::ptrdiff_t>(n)) {
        port.PurgeInput();
        port.SendImmediate(kRomDongle);
        return port.WaitForByte(kRomDongle, kAckLimitMs) == 1 ? 0 : 1;
      }
    }
    if (port.StopRequested()) return 1;
  }
}

int32_t PrepareBootRom(SerialPort& port) {
  Write(port, {kRomSetTimeout, 0xFF});
  if (!Acked(port)) return 2001;
  Write(port, {kRomProductId});
  if (!Answered(port, 5)) return 2002;
  Write(port, {kRomInfo});
  if (!Answered(port, 16)) return 2003;
  std::vector<uint8_t> dongle(21, 0);
  dongle[0] = kRomDongle;
  port.SerialWrite(dongle.data(), dongle.size());
  if (!Acked(port)) return 2003;
  Write(port, {kRomSetAddress, 0x48, 0x00, 0x10, 0xC2});
  if (!Acked(port)) return 2003;
  Write(port, {kRomReadWords, 0x00});
  if (!Answered(port, 4)) return 2003;
  Write(port, {kRomSetAddress, 0x00, 0x00, 0x00, 0xBC});
  if (!Acked(port)) return 2003;
  Write(port, {kRomLoad, 0x00, 0x01, 0x00, 0x00, 0x00});
  if (!Acked(port)) return 2003;
  return 0;
}

int32_t SendRamLoaderImage(SerialPort& port, std::span<const uint8_t> image) {
  Write(port, {kRomSetAddress, 0, 0, 0, 0});
  if (!Acked(port)) return 2002;
  for (size_t offset = 0; offset < image.size();) {
    const size_t n = std::min(kLoadPieceBytes, image.size() - offset);
    // The count byte is the number of words less one: 256 bytes give 63, a last piece of 100 bytes
    // gives 24. Only whole words are counted, so the image length has to be a multiple of 4.
    Write(port, {kRomLoad, static_cast<uint8_t>(n / 4 - 1)});
    port.SerialWriteMore(image.data() + offset, n);  // the words of the same request
    if (!Acked(port)) return 2003;
    offset += n;
  }
  Write(port, {kRomSetAddress, 0, 0, 0, 0});
  if (!Acked(port)) return 2002;
  Write(port, {kRomExecute});
  return 0;
}

int32_t SendRamLoader(SerialPort& port, const std::string& folder) {
  std::vector<uint8_t> image;
  if (const int32_t r = LoadRamLoaderImage(kSerialLoaderId, image, folder); r != 0) return r;
  return SendRamLoaderImage(port, image);
}

}  // namespace tarnoset
