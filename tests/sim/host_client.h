#pragma once
// A host for the emulator's tests, written from the protocol alone and
// independent of the link code in src/link: a raw serial port on the pty
// slave, the boot ROM steps, and the loader's command exchanges. Its CRC is
// zlib's (complemented), not the emulator's.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset::test {

using Bytes = std::vector<uint8_t>;

uint32_t HostCrc(const uint8_t* bytes, size_t n);
inline uint32_t HostCrc(const Bytes& b) { return HostCrc(b.data(), b.size()); }

// A command frame: magic, code, P1..P7, zeros elsewhere.
Bytes CommandFrame(uint16_t code, std::vector<uint32_t> params = {});
uint32_t Word(const uint8_t* p);

struct Response {
  bool arrived = false;
  uint16_t magic = 0;
  uint32_t r[4] = {};
  uint32_t crc = 0;
  uint32_t status = 0;
};
Response ParseResponse(const Bytes& frame64);

class HostPort {
 public:
  explicit HostPort(const std::string& path);
  ~HostPort();
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  bool Write(const Bytes& bytes);
  bool Write(const std::string& bytes) { return Write(Bytes(bytes.begin(), bytes.end())); }
  // Exactly n bytes within limitMs (what arrived stays in `out`); `pieces`
  // gets the size of every read that brought bytes.
  bool ReadExact(Bytes& out, size_t n, int limitMs, std::vector<size_t>* pieces = nullptr);
  Bytes ReadUpTo(size_t n, int limitMs);
  // Other bytes are consumed and dropped.
  bool WaitForByte(uint8_t value, int limitMs);
  void Purge();

  // The boot steps: catch the ROM's 0x81 and get the 'D' back.
  bool ConnectBootRom(int limitMs);
  // 'T', 'P', 'Q', 'D', 'S', 'G', 'S', 'L' as a host prepares the chip.
  bool PrepareBootRom();
  // 'S' 0, the image in loads of at most 256 bytes, 'S' 0, 'J', then 0xBE.
  bool SendRamLoader(const Bytes& image, int* loads);

  // One command; `data` follows the frame.
  bool Send(uint16_t code, std::vector<uint32_t> params, const Bytes& data = {});
  Response ReadResponse(int limitMs = 3000);

 private:
  int fd_ = -1;
};

}  // namespace tarnoset::test
