#include "platform/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace tarnoset::platform {
namespace {

speed_t SpeedConstant(uint32_t speed) {
  switch (speed) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

tcflag_t SizeFlag(uint8_t dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

uint32_t MillisecondsNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string ComPortDevice(uint32_t number) { return "/dev/ttyS" + std::to_string(number - 1); }

bool SerialDevice::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  // Only a terminal is a port: a mistyped path must never receive the
  // loader's bytes. Two of our programs never share a port (flock), and
  // others are kept out while we hold it (TIOCEXCL).
  if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = ::isatty(fd) ? EBUSY : ENOTTY;
    ::close(fd);
    return false;
  }
  error_ = 0;
  ::ioctl(fd, TIOCEXCL);
  native_ = fd;
  lowLatencyOurs_ = false;
  return true;
}

void SerialDevice::Close() {
  if (!IsOpen()) return;
  const int fd = static_cast<int>(native_);
  if (lowLatencyOurs_) {
    // Leave the driver as we found it for the next program.
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
      ss.flags &= ~ASYNC_LOW_LATENCY;
      ::ioctl(fd, TIOCSSERIAL, &ss);
    }
    lowLatencyOurs_ = false;
  }
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  native_ = kClosed;
}

void SerialDevice::Apply(const SerialLine& line) {
  if (!IsOpen()) return;
  const int fd = static_cast<int>(native_);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFlag(line.dataBits);
  if (line.twoStopBits) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (const speed_t s = SpeedConstant(line.speed); s != B0) {
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
  }
  // Everything but the parity first: a device that refuses parity (a
  // pseudo-terminal does, and then applies nothing of the request) keeps
  // raw mode, speed and framing.
  ::tcsetattr(fd, TCSANOW, &t);
  if (line.evenParity) {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  // DTR and RTS inactive, as the handset cable expects.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &lines);
}

void SerialDevice::SetQueueSizes(uint32_t, uint32_t) {}

void SerialDevice::PurgeInput() {
  if (IsOpen()) ::tcflush(static_cast<int>(native_), TCIFLUSH);
}

void SerialDevice::PurgeOutput() {
  if (IsOpen()) ::tcflush(static_cast<int>(native_), TCOFLUSH);
}

LowLatencyOutcome SerialDevice::SwitchLowLatencyOn(std::string& what) {
  const int fd = static_cast<int>(native_);
  serial_struct ss{};
  if (!IsOpen() || ::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
    what = "not offered by the driver";
    return LowLatencyOutcome::kUnsupported;
  }
  if ((ss.flags & ASYNC_LOW_LATENCY) != 0) {
    what = "already on";
    return LowLatencyOutcome::kAlreadyOn;
  }
  ss.flags |= ASYNC_LOW_LATENCY;
  serial_struct check{};
  if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) {
    what = std::string("refused (") + std::strerror(errno) + ")";
    return LowLatencyOutcome::kRefused;
  }
  if (::ioctl(fd, TIOCGSERIAL, &check) != 0 || (check.flags & ASYNC_LOW_LATENCY) == 0) {
    // Some drivers take the request and ignore the flag.
    what = "not kept by the driver";
    return LowLatencyOutcome::kRefused;
  }
  lowLatencyOurs_ = true;
  what = "switched on";
  return LowLatencyOutcome::kSwitchedOn;
}

int SerialDevice::LatencyTimerMs(const std::string& path) const {
  // ftdi_sio and a few other drivers show it in sysfs.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return -1;
  std::ifstream in("/sys/class/tty/" + real.filename().string() + "/device/latency_timer");
  int ms = -1;
  if (!(in >> ms)) return -1;
  return ms;
}

bool SerialDevice::LineErrorCount(uint64_t& total) {
  if (!IsOpen()) return false;
  serial_icounter_struct counts{};
  // Pseudo-terminals and some adapters keep no counters.
  if (::ioctl(static_cast<int>(native_), TIOCGICOUNT, &counts) != 0) return false;
  total = static_cast<uint64_t>(counts.frame) + static_cast<uint64_t>(counts.parity) +
          static_cast<uint64_t>(counts.overrun) + static_cast<uint64_t>(counts.brk) +
          static_cast<uint64_t>(counts.buf_overrun);
  return true;
}

long SerialDevice::Waiting() {
  int waiting = 0;
  if (!IsOpen() || ::ioctl(static_cast<int>(native_), FIONREAD, &waiting) != 0) return -1;
  return waiting;
}

long SerialDevice::Read(uint8_t* buffer, size_t room) {
  if (!IsOpen()) return -1;
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(native_), buffer, room);
    if (r > 0) return static_cast<long>(r);
    // In raw mode with VMIN = VTIME = 0 an empty line reads as 0.
    if (r == 0 || errno == EAGAIN) return 0;
    if (errno == EINTR) continue;
    return -1;  // EIO: the far end of a pseudo-terminal closed, or the adapter left
  }
}

InputWait SerialDevice::WaitReadable(uint32_t timeoutMs, Waitable stop) {
  WaitItem items[2] = {{native_, WaitItem::kReadable, 0}, {stop, WaitItem::kReadable, 0}};
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  if (WaitForItems(items, 2, timeout) <= 0) return InputWait::kReady;
  if ((items[0].got & (WaitItem::kHungUp | WaitItem::kFailed)) != 0) {
    // A pty whose far end closed reports the hang-up alone; a tty that was
    // hung up (an adapter unplugged) reports it with POLLIN and then reads
    // empty for ever, so only bytes still waiting count as input. Either
    // way nothing more will come.
    int waiting = 0;
    if ((items[0].got & WaitItem::kReadable) == 0 || ::ioctl(static_cast<int>(native_), FIONREAD, &waiting) != 0 ||
        waiting <= 0) {
      return InputWait::kGone;
    }
  }
  return InputWait::kReady;
}

size_t SerialDevice::Write(const uint8_t* bytes, size_t n, uint32_t limitMs, Waitable stop) {
  if (!IsOpen()) return 0;
  const int fd = static_cast<int>(native_);
  const uint32_t start = MillisecondsNow();
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) break;
    const uint32_t elapsed = MillisecondsNow() - start;
    if (elapsed >= limitMs) break;
    WaitItem items[2] = {{native_, WaitItem::kWritable, 0}, {stop, WaitItem::kReadable, 0}};
    if (WaitForItems(items, 2, static_cast<int>(std::min<uint32_t>(limitMs - elapsed, INT_MAX))) < 0) break;
    if (items[1].got != 0) break;
    if ((items[0].got & (WaitItem::kHungUp | WaitItem::kFailed)) != 0 && (items[0].got & WaitItem::kWritable) == 0) {
      break;
    }
  }
  return done;
}

bool SerialDevice::SendImmediate(uint8_t character) {
  // Our writes finish before they return, so nothing is queued ahead of it.
  return IsOpen() && ::write(static_cast<int>(native_), &character, 1) == 1;
}

bool SleepUnlessStopped(int64_t nanos, Waitable stop) {
  const timespec ts{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  if (stop == kNoWaitable) {
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    return true;
  }
  pollfd p{static_cast<int>(stop), POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr) == 0;
}

}  // namespace tarnoset::platform
