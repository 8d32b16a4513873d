// Measures the emulator's serial line over a real pty, with a host in this
// process and the handset served on its own thread:
//   - unpaced: MB/s of loader traffic (programming and reading blocks);
//   - paced: the time a transfer takes against the time its bytes need on
//     the wire at the line's bit rate (100 % = exactly the wire).
//
//   sim_line_bench [--quick]

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/served_handset.h"

namespace {

using tarnoset::sim::Nanos;
using tarnoset::sim::SteadyNow;
using Bytes = std::vector<uint8_t>;

uint32_t Crc(const Bytes& b) {
  return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size()))) ^ 0xFFFFFFFFu;
}

Bytes Frame(uint16_t code, std::vector<uint32_t> p) {
  Bytes f(64, 0);
  f[0] = 0x55;
  f[1] = 0xAA;
  f[2] = static_cast<uint8_t>(code);
  for (size_t k = 0; k < p.size(); ++k) {
    for (int s = 0; s < 4; ++s) f[4 + 4 * k + s] = static_cast<uint8_t>(p[k] >> (8 * s));
  }
  return f;
}

class Host {
 public:
  explicit Host(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Host() { close(fd_); }
  bool ok() const { return fd_ >= 0; }
  void Write(const Bytes& b) {
    for (size_t done = 0; done < b.size();) {
      const ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (errno != EINTR)
        return;
    }
  }
  bool Read(Bytes& out, size_t n) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t r = read(fd_, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool WaitFor(uint8_t value) {
    Bytes b;
    while (Read(b, 1)) {
      if (b[0] == value) return true;
    }
    return false;
  }

 private:
  int fd_;
};

double Seconds(Nanos from) { return static_cast<double>(SteadyNow() - from) / 1e9; }

// Boot ROM to running loader; returns the seconds the 51 loads took and
// the bytes they put on the line in both directions.
double Boot(Host& host, size_t imageBytes, size_t* lineBytes) {
  host.WaitFor(0x81);
  host.Write({'D'});
  host.WaitFor('D');
  host.Write({'S', 0, 0, 0, 0});
  host.WaitFor('O');
  const Bytes image(imageBytes, 0x5A);
  *lineBytes = 0;
  const Nanos start = SteadyNow();
  for (size_t off = 0; off < image.size(); off += 256) {
    const size_t n = std::min<size_t>(256, image.size() - off);
    Bytes load = {'L', static_cast<uint8_t>(n / 4 - 1)};
    load.insert(load.end(), image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n));
    host.Write(load);
    host.WaitFor('O');
    *lineBytes += load.size() + 1;
  }
  const double took = Seconds(start);
  host.Write({'S', 0, 0, 0, 0});
  host.WaitFor('O');
  host.Write({'J'});
  host.WaitFor(0xBE);
  return took;
}

// One WRITE_MULTI_PAGE of `pages` pages and its answer; bytes on the line.
size_t WritePages(Host& host, uint32_t block, uint32_t pages, uint32_t unit, const Bytes& data) {
  Bytes all = Frame(8, {block, 0, pages, unit, pages * unit, 0, Crc(data)});
  all.insert(all.end(), data.begin(), data.end());
  host.Write(all);
  Bytes answer;
  host.Read(answer, 64);
  return all.size() + 64;
}

size_t ReadBlock(Host& host, uint32_t block, uint32_t pages, uint32_t unit) {
  host.Write(Frame(11, {block, pages, unit}));
  Bytes answer;
  host.Read(answer, size_t{pages} * unit + 64);
  return 64 + answer.size();
}

void Unpaced(int rounds) {
  tarnoset::sim::ServedHandset served(*tarnoset::sim::FindBuiltInChip(0xEC, 0xA1));
  Host host(served.PtyPath());
  size_t bootBytes = 0;
  Boot(host, 12904, &bootBytes);
  const Bytes data(32 * 2048, 0x3C);
  Nanos start = SteadyNow();
  size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) bytes += WritePages(host, 10 + static_cast<uint32_t>(i % 500), 32, 2048, data);
  double s = Seconds(start);
  std::printf("unpaced  CMD_WRITE_MULTI_PAGE 64 KiB x %d : %7.1f MB/s\n", rounds, static_cast<double>(bytes) / s / 1e6);
  start = SteadyNow();
  bytes = 0;
  for (int i = 0; i < rounds; ++i) bytes += ReadBlock(host, 10 + static_cast<uint32_t>(i % 500), 64, 2112);
  s = Seconds(start);
  std::printf("unpaced  CMD_READ_BLOCK raw 132 KiB x %d : %7.1f MB/s\n", rounds, static_cast<double>(bytes) / s / 1e6);
}

// The ratio of the wire time the bytes need to the time they took.
void Report(const char* what, size_t bytes, double bitsPerByte, double baud, double seconds) {
  const double wire = static_cast<double>(bytes) * bitsPerByte / baud;
  std::printf("paced    %-44s: %8zu bytes in %6.3f s, wire needs %6.3f s: %6.2f %% of the line\n", what, bytes, seconds,
              wire, 100.0 * wire / seconds);
}

void Paced(bool quick) {
  tarnoset::sim::ServedHandset served(*tarnoset::sim::FindBuiltInChip(0xEC, 0xA1), {}, {true, 0, 0});
  Host host(served.PtyPath());
  size_t bootBytes = 0;
  const double bootSeconds = Boot(host, 12904, &bootBytes);
  // Each load waits for its 'O': the host's own turnaround is in this one.
  Report("boot ROM loads 8E1 115200 (both directions)", bootBytes, 11, 115200, bootSeconds);

  // A read is one frame out, then the answer streams back.
  Nanos start = SteadyNow();
  size_t bytes = ReadBlock(host, 3, quick ? 4 : 8, 2048);
  Report("CMD_READ_BLOCK at 115200", bytes, 10, 115200, Seconds(start));

  host.Write(Frame(4, {921600}));
  usleep(100000);
  const Bytes data(32 * 2048, 0x11);
  const int rounds = quick ? 1 : 4;
  start = SteadyNow();
  bytes = 0;
  for (int i = 0; i < rounds; ++i) bytes += ReadBlock(host, 3, 64, 2112);
  Report("CMD_READ_BLOCK raw at 921600", bytes, 10, 921600, Seconds(start));
  start = SteadyNow();
  bytes = 0;
  for (int i = 0; i < rounds; ++i) bytes += WritePages(host, 20 + static_cast<uint32_t>(i), 32, 2048, data);
  Report("CMD_WRITE_MULTI_PAGE at 921600", bytes, 10, 921600, Seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  Unpaced(quick ? 50 : 400);
  Paced(quick);
  return 0;
}
