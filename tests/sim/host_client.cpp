/*
 * Plays the host's side of the serial line for the tests. A session runs from ConnectBootRom, with
 * PrepareBootRom if wanted, to SendRamLoader, and from then on through pairs of Send and
 * ReadResponse. The timed reads all rest on ReadExact, which takes no byte beyond those asked for,
 * so the next call finds the rest. The methods share one non-blocking descriptor, whose parity
 * setting changes when the loader takes over.
 */
#include "sim/host_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>

#include "common/tick.h"

namespace tarnoset::test {

// zlib inverts its result at the end, and the XOR undoes that. "123456789" gives 0xCBF43926 in
// zlib and 0x340BC6D9 here.
uint32_t HostCrc(const uint8_t* bytes, size_t n) {
  return static_cast<uint32_t>(crc32(0L, bytes, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}

uint32_t Word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Parameters fill bytes 4 to 31, lowest byte first, and unused ones stay zero. An eighth parameter
// would be dropped without notice.
Bytes CommandFrame(uint16_t code, std::vector<uint32_t> params) {
  Bytes f(64, 0);
  f[0] = 0x55;
  f[1] = 0xAA;
  f[2] = static_cast<uint8_t>(code);
  f[3] = static_cast<uint8_t>(code >> 8);
  for (size_t k = 0; k < params.size() && k < 7; ++k) {
    for (int s = 0; s < 4; ++s) f[4 + 4 * k + s] = static_cast<uint8_t>(params[k] >> (8 * s));
  }
  return f;
}

Response ParseResponse(const Bytes& f) {
  Response r;
  // A frame of another length is returned with no field filled in. The magic is not checked here;
  // that is left to the tests.
  if (f.size() != 64) return r;
  r.arrived = true;
  r.magic = static_cast<uint16_t>(f[0] | f[1] << 8);
  for (int k = 0; k < 4; ++k) r.r[k] = Word(&f[4 + 4 * k]);
  r.crc = Word(&f[56]);
  r.status = Word(&f[60]);
  return r;
}

HostPort::HostPort(const std::string& path) {
  // Non-blocking, so that the waiting is done in poll under a time limit. O_NOCTTY keeps the pty
  // from becoming the test's controlling terminal.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  termios tio{};
  tcgetattr(fd_, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  // Has to follow cfmakeraw, which clears PARENB. The boot ROM stage uses parity, and
  // SendRamLoader takes it away again.
  tio.c_cflag |= PARENB | CLOCAL | CREAD;
  tcsetattr(fd_, TCSANOW, &tio);
}

HostPort::~HostPort() { Close(); }

void HostPort::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool HostPort::Write(const Bytes& bytes) {
  size_t done = 0;
  const uint32_t start = TickCount();
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The limit of 20 seconds covers the whole buffer, not each write.
    if (TicksSince(start) > 20000) return false;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

bool HostPort::ReadExact(Bytes& out, size_t n, int limitMs, std::vector<size_t>* pieces) {
  out.clear();
  const uint32_t start = TickCount();
  while (out.size() < n) {
    const int left = limitMs - static_cast<int>(TicksSince(start));
    // On a timeout, out keeps what has arrived so far, and ReadUpTo relies on that.
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got > 0) {
      out.insert(out.end(), buf, buf + got);
      if (pieces != nullptr) pieces->push_back(static_cast<size_t>(got));
    }
  }
  return true;
}

Bytes HostPort::ReadUpTo(size_t n, int limitMs) {
  Bytes out;
  ReadExact(out, n, limitMs);
  return out;
}

bool HostPort::WaitForByte(uint8_t value, int limitMs) {
  const uint32_t start = TickCount();
  for (;;) {
    const int left = limitMs - static_cast<int>(TicksSince(start));
    Bytes b;
    // Other bytes before the wanted one are dropped. Reading singly leaves those behind it unread.
    if (left <= 0 || !ReadExact(b, 1, left)) return false;
    if (b[0] == value) return true;
  }
}

void HostPort::Purge() { tcflush(fd_, TCIFLUSH); }

bool HostPort::ConnectBootRom(int limitMs) {
  Purge();
  const uint32_t start = TickCount();
  while (static_cast<int>(TicksSince(start)) < limitMs) {
    const Bytes got = ReadUpTo(9, 20);
    for (uint8_t b : got) {
      if (b != 0x81) continue;
      // Must come before the 'D' is written, or the flush could throw away its echo.
      Purge();
      Write(Bytes{'D'});
      return WaitForByte('D', 1000);
    }
  }
  return false;
}

bool HostPort::PrepareBootRom() {
  Bytes answer;
  // Each step runs only if the one before was answered.
  bool ok = Write(Bytes{'T', 0xFF}) && WaitForByte('O', 1000);
  ok = ok && Write(Bytes{'P'}) && ReadExact(answer, 5, 2000);
  ok = ok && Write(Bytes{'Q'}) && ReadExact(answer, 16, 2000);
  Bytes d(21, 0);
  d[0] = 'D';
  ok = ok && Write(d) && WaitForByte('O', 1000);
  ok = ok && Write(Bytes{'S', 0x48, 0x00, 0x10, 0xC2}) && WaitForByte('O', 1000);
  ok = ok && Write(Bytes{'G', 0x00}) && ReadExact(answer, 4, 2000);
  ok = ok && Write(Bytes{'S', 0x00, 0x00, 0x00, 0xBC}) && WaitForByte('O', 1000);
  ok = ok && Write(Bytes{'L', 0x00, 0x01, 0x00, 0x00, 0x00}) && WaitForByte('O', 1000);
  return ok;
}

bool HostPort::SendRamLoader(const Bytes& image, int* loads) {
  if (!Write(Bytes{'S', 0, 0, 0, 0}) || !WaitForByte('O', 1000)) return false;
  *loads = 0;
  for (size_t off = 0; off < image.size(); off += 256) {
    const size_t n = std::min<size_t>(256, image.size() - off);
    // The count is words less one: 256 bytes give 63. The image size has to be a multiple of four.
    Bytes load = {'L', static_cast<uint8_t>(n / 4 - 1)};
    load.insert(load.end(), image.begin() + static_cast<ptrdiff_t>(off),
                image.begin() + static_cast<ptrdiff_t>(off + n));
    if (!Write(load) || !WaitForByte('O', 1000)) return false;
    ++*loads;
  }
  if (!Write(Bytes{'S', 0, 0, 0, 0}) || !WaitForByte('O', 1000)) return false;
  if (!Write(Bytes{'J'})) return false;
  // The loader's line: 8N1.
  termios tio{};
  tcgetattr(fd_, &tio);
  // Parity goes only after 'J' is written, since up to there the boot ROM is listening.
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
  tcsetattr(fd_, TCSANOW, &tio);
  return WaitForByte(0xBE, 1500);
}

bool HostPort::Send(uint16_t code, std::vector<uint32_t> params, const Bytes& data) {
  Bytes all = CommandFrame(code, std::move(params));
  all.insert(all.end(), data.begin(), data.end());
  return Write(all);
}

Response HostPort::ReadResponse(int limitMs) {
  Bytes f;
  if (!ReadExact(f, 64, limitMs)) return {};
  return ParseResponse(f);
}

}  // namespace tarnoset::test
