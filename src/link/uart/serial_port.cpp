#include "link/uart/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/tick.h"

namespace tarnoset {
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

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The adapter's latency timer in ms as its driver shows it in sysfs
// (ftdi_sio and a few others), or -1.
int LatencyTimerMs(const std::string& devicePath) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(devicePath, ec);
  if (ec) return -1;
  std::ifstream in("/sys/class/tty/" + real.filename().string() + "/device/latency_timer");
  int ms = -1;
  if (!(in >> ms)) return -1;
  return ms;
}

}  // namespace

CommPort::~CommPort() = default;

void CommPort::CloseDevice() { fd_.Reset(); }

SerialPort::~SerialPort() { SerialPort::CloseDevice(); }

bool SerialPort::OpenDevice() {
  if (IsOpen()) CloseDevice();
  const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    openError_ = errno;
    return false;
  }
  // Only a terminal is a port: a mistyped path must never receive the
  // loader's bytes. Two of our programs never share a port (flock), and
  // others are kept out while we hold it (TIOCEXCL).
  if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    openError_ = ::isatty(fd) ? EBUSY : ENOTTY;
    ::close(fd);
    return false;
  }
  openError_ = 0;
  ::ioctl(fd, TIOCEXCL);
  fd_.Reset(fd);
  hungUp_ = false;
  outrunsLine_ = false;
  lastWriteEnd_ = MonotonicNanos();
  lineFreeAt_ = 0;
  arrivedSinceWrite_ = 0;
  longWaitEnd_ = 0;
  countersRefused_ = false;
  errorCount_ = 0;
  queue_.clear();
  LineErrorsPending();  // take the device's error counters as they are now
  ApplyLowLatency();
  ApplyLine();
  PurgeInput();
  PurgeOutput();
  return true;
}

void SerialPort::CloseDevice() {
  if (fd_) {
    RestoreLowLatency();
    ::ioctl(fd_.Get(), TIOCNXCL);
    ::flock(fd_.Get(), LOCK_UN);
  }
  CommPort::CloseDevice();
  queue_.clear();
}

int32_t SerialPort::SetLine(uint32_t speed, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
  line_ = LineSettings{speed, dataBits, parity, stopBits};
  if (!IsOpen()) return -2;
  ApplyLine();
  return 1;
}

void SerialPort::ApplyLine() {
  if (!IsOpen()) return;
  termios t{};
  if (::tcgetattr(fd_.Get(), &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFlag(line_.dataBits);
  if (line_.stopBits != kOneStopBit) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (const speed_t s = SpeedConstant(line_.speed); s != B0) {
    ::cfsetispeed(&t, s);
    ::cfsetospeed(&t, s);
  }
  // Everything but the parity first: a device that refuses parity (a
  // pseudo-terminal does, and then applies nothing of the request) keeps
  // raw mode, speed and framing.
  ::tcsetattr(fd_.Get(), TCSANOW, &t);
  if (line_.parity == kEvenParity) {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
    ::tcsetattr(fd_.Get(), TCSANOW, &t);
  }
  // DTR and RTS inactive, as the handset cable expects.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd_.Get(), TIOCMBIC, &lines);
}

void SerialPort::ApplyLowLatency() {
  serial_struct ss{};
  std::string what;
  if (::ioctl(fd_.Get(), TIOCGSERIAL, &ss) != 0) {
    lowLatency_ = LowLatency::kUnsupported;
    what = "not offered by the driver";
  } else if ((ss.flags & ASYNC_LOW_LATENCY) != 0) {
    lowLatency_ = LowLatency::kAlreadyOn;
    what = "already on";
  } else {
    ss.flags |= ASYNC_LOW_LATENCY;
    serial_struct check{};
    if (::ioctl(fd_.Get(), TIOCSSERIAL, &ss) != 0) {
      lowLatency_ = LowLatency::kRefused;
      what = std::string("refused (") + std::strerror(errno) + ")";
    } else if (::ioctl(fd_.Get(), TIOCGSERIAL, &check) != 0 || (check.flags & ASYNC_LOW_LATENCY) == 0) {
      // Some drivers take the request and ignore the flag.
      lowLatency_ = LowLatency::kRefused;
      what = "not kept by the driver";
    } else {
      lowLatency_ = LowLatency::kSwitchedOn;
      what = "switched on";
    }
  }
  latencyReport_ = "Serial port " + devicePath_ + ": low-latency mode " + what;
  if (const int ms = LatencyTimerMs(devicePath_); ms >= 0) {
    latencyReport_ += ", adapter latency timer " + std::to_string(ms) + " ms";
    if (ms > 1) latencyReport_ += " (1 ms is best; see the udev rule for serial adapters)";
  }
}

void SerialPort::RestoreLowLatency() {
  // Leave the driver as we found it for the next program.
  if (lowLatency_ != LowLatency::kSwitchedOn) return;
  serial_struct ss{};
  if (::ioctl(fd_.Get(), TIOCGSERIAL, &ss) == 0) {
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd_.Get(), TIOCSSERIAL, &ss);
  }
}

void SerialPort::SetQueueSizes(uint32_t input, uint32_t output) {
  inputQueueSize_ = std::max<uint32_t>(input, 1);
  outputQueueSize_ = output;
}

void SerialPort::PurgeInput() {
  queue_.clear();
  if (IsOpen()) ::tcflush(fd_.Get(), TCIFLUSH);
}

void SerialPort::PurgeOutput() {
  if (IsOpen()) ::tcflush(fd_.Get(), TCOFLUSH);
  // What was still waiting to go out is gone.
  lineFreeAt_ = std::min(lineFreeAt_, MonotonicNanos());
}

bool SerialPort::StopRequested() const {
  if (stopFd_ < 0) return false;
  pollfd p{stopFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

uint32_t SerialPort::BitsPerCharacter() const {
  return 1u + line_.dataBits + (line_.parity != kNoParity ? 1u : 0u) + (line_.stopBits != kOneStopBit ? 2u : 1u);
}

int64_t SerialPort::LineNanos(size_t n) const {
  const uint64_t speed = line_.speed != 0 ? line_.speed : 115200;
  return static_cast<int64_t>(static_cast<uint64_t>(n) * BitsPerCharacter() * 1000000000u / speed);
}

uint32_t SerialPort::AnswerLimitMs(uint32_t limitMs) const {
  const int64_t ahead = lineFreeAt_ - MonotonicNanos();
  if (ahead <= 0) return limitMs;
  const uint64_t extra = (static_cast<uint64_t>(ahead) + 999999) / 1000000;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{limitMs} + extra, UINT32_MAX / 2));
}

uint32_t SerialPort::WriteLimitMs(size_t n, uint32_t minimumMs) const {
  const uint64_t speed = line_.speed != 0 ? line_.speed : 115200;
  const uint64_t lineMs = (static_cast<uint64_t>(n) * BitsPerCharacter() * 1000 + speed - 1) / speed;
  const uint64_t limit = 2 * lineMs + 1000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(limit, minimumMs, UINT32_MAX / 2));
}

bool SerialPort::SerialWrite(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  if (!IsOpen() || bytes == nullptr || n == 0) return false;
  if (LineErrorsPending()) {
    // Whatever came in since the last look may be damaged, and the answer
    // to this request comes after it: drop both.
    PurgeOutput();
    PurgeInput();
  }
  return WriteAll(bytes, n, minimumMs);
}

bool SerialPort::SerialWriteMore(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  if (!IsOpen() || bytes == nullptr || n == 0) return false;
  return WriteAll(bytes, n, minimumMs);
}

bool SerialPort::WriteAll(const uint8_t* bytes, size_t n, uint32_t minimumMs) {
  const uint32_t limit = WriteLimitMs(n, minimumMs);
  const uint32_t start = TickCount();
  // The bytes start on the line once it has carried what went before.
  const int64_t lineStart = std::max(MonotonicNanos(), lineFreeAt_);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_.Get(), bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) break;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limit) break;
    pollfd p[2] = {{fd_.Get(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    const int count = stopFd_ >= 0 ? 2 : 1;
    if (::poll(p, count, static_cast<int>(std::min<uint32_t>(limit - elapsed, INT_MAX))) < 0 && errno != EINTR) break;
    if (count == 2 && (p[1].revents & POLLIN) != 0) break;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p[0].revents & POLLOUT) == 0) break;
  }
  lastWriteEnd_ = MonotonicNanos();
  arrivedSinceWrite_ = 0;
  lineFreeAt_ = std::max(lineFreeAt_, lineStart + LineNanos(done));
  if (done < n) {
    // Cancel what is left, so that the tail of an abandoned write never
    // reaches the loader in front of the next command.
    PurgeOutput();
    return false;
  }
  return true;
}

bool SerialPort::LineErrorsPending() {
  if (!IsOpen() || countersRefused_) return false;
  serial_icounter_struct counts{};
  // Pseudo-terminals and some adapters keep no counters: no errors then,
  // and no point in asking again.
  if (::ioctl(fd_.Get(), TIOCGICOUNT, &counts) != 0) {
    countersRefused_ = true;
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(counts.frame) + static_cast<uint64_t>(counts.parity) +
                         static_cast<uint64_t>(counts.overrun) + static_cast<uint64_t>(counts.brk) +
                         static_cast<uint64_t>(counts.buf_overrun);
  const bool fresh = total != errorCount_;
  errorCount_ = total;
  return fresh;
}

void SerialPort::Fill(bool known) {
  if (!IsOpen() || hungUp_) return;
  // Read only what the device says it holds: a read that finds a terminal
  // empty first waits for the kernel's pending input work, which costs far
  // more than the look itself while bytes arrive a few at a time. A failed
  // query reads anyway, to learn why.
  int waiting = 0;
  if (!known && ::ioctl(fd_.Get(), FIONREAD, &waiting) == 0 && waiting <= 0) return;
  uint8_t chunk[4096];
  while (!hungUp_ && queue_.size() < inputQueueSize_) {
    const size_t room = std::min(sizeof chunk, inputQueueSize_ - queue_.size());
    const ssize_t r = ::read(fd_.Get(), chunk, room);
    if (r > 0) {
      queue_.insert(queue_.end(), chunk, chunk + r);
      arrivedSinceWrite_ += static_cast<uint64_t>(r);
      // A short read emptied the device; asking again would only cost a
      // system call.
      if (static_cast<size_t>(r) < room) break;
      continue;
    }
    // In raw mode with VMIN = VTIME = 0 an empty line reads as 0.
    if (r == 0 || errno == EAGAIN) break;
    if (errno == EINTR) continue;
    hungUp_ = true;  // EIO: the far end of a pseudo-terminal closed, or the adapter left
  }
}

void SerialPort::WaitReadable(uint32_t timeoutMs) {
  pollfd p[2];
  int count = 0;
  const bool watchDevice = IsOpen() && !hungUp_ && queue_.size() < inputQueueSize_;
  if (watchDevice) p[count++] = {fd_.Get(), POLLIN, 0};
  if (stopFd_ >= 0) p[count++] = {stopFd_, POLLIN, 0};
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  if (::poll(p, static_cast<nfds_t>(count), timeout) <= 0) return;
  if (watchDevice && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    // A pty whose far end closed reports the hang-up alone; a tty that was
    // hung up (an adapter unplugged) reports it with POLLIN and then reads
    // empty for ever, so only bytes still waiting count as input. Either
    // way nothing more will come: wait on the stop alone from now on,
    // instead of spinning on a descriptor that is always ready.
    int waiting = 0;
    if ((p[0].revents & POLLIN) == 0 || ::ioctl(fd_.Get(), FIONREAD, &waiting) != 0 || waiting <= 0) hungUp_ = true;
  }
}

bool SerialPort::SleepUnlessStopped(int64_t nanos) {
  // The device is not watched: polling a terminal makes the kernel finish
  // its pending input work first, which with bytes arriving every few tens
  // of microseconds costs more than the whole wait should. A hang-up shows
  // at the next look, one sleep later.
  const timespec ts{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  if (stopFd_ < 0) {
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    return true;
  }
  pollfd p{stopFd_, POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr) == 0;
}

size_t SerialPort::QueuedBytes() {
  if (!IsOpen()) return 0;
  Fill();
  return queue_.size();
}

void SerialPort::TakeFront(uint8_t* buffer, size_t n) {
  std::copy_n(queue_.begin(), n, buffer);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t SerialPort::ReadQueued(uint8_t* buffer, size_t maximum) {
  const size_t n = std::min(QueuedBytes(), maximum);
  TakeFront(buffer, n);
  return n;
}

int32_t SerialPort::WaitForByte(uint8_t value, uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  for (;;) {
    if (QueuedBytes() > 0) {
      while (!queue_.empty()) {
        const uint8_t b = queue_.front();
        queue_.pop_front();
        if (b == value) return 1;
      }
    }
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || StopRequested()) return 0;
    WaitReadable(limitMs - elapsed);
  }
}

int32_t SerialPort::ReadExact(uint8_t* buffer, size_t count, uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  // After a sleep that brought nothing (the far end paused), wait for the
  // next arrival instead of sleeping again.
  size_t queuedBeforeSleep = 0;
  bool slept = false;
  // The answer is streaming: a long wait ended a moment ago and nothing was
  // written since (the units of one block, taken one by one). Its next
  // bytes are on the line already, so even with none of them queued yet the
  // wait can sleep for their line time instead of waking on the first.
  const bool streaming = count > kBatchedWaitAbove && lastWriteEnd_ < longWaitEnd_ &&
                         MonotonicNanos() - longWaitEnd_ < LineNanos(kBatchedWaitAbove);
  // While an answer streams, each wake costs as few system calls as it
  // can: the device was emptied a moment ago (so it is not asked again
  // before the first sleep), a sleep on the line's time leaves bytes waiting
  // (so they are read without asking how many), and a sleep that no stop
  // ended needs no second look at the stop. Every wait below watches the
  // stop as well, so a stop that came before this call ends the first one
  // at once.
  bool look = !(streaming && !outrunsLine_ && queue_.size() < count);
  bool known = false;
  bool stopSeen = false;
  // Bytes already queued are taken without a look at the device.
  if (queue_.size() >= count) look = false;
  for (;;) {
    if (look) Fill(known);
    look = true;
    const size_t queued = queue_.size();
    if (queued >= count) {
      TakeFront(buffer, count);
      if (count > kBatchedWaitAbove) longWaitEnd_ = MonotonicNanos();
      return 1;
    }
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || (stopSeen && StopRequested())) return 0;
    known = false;
    stopSeen = true;
    // Far more arrived since our last write than the line could have
    // carried (an adapter may release a few dozen bytes it held back): the
    // far end is not held to a line, and sleeping on the line's time would
    // only delay the wait.
    if (!outrunsLine_) {
      const int64_t couldCarry = (MonotonicNanos() - lastWriteEnd_) / std::max<int64_t>(LineNanos(1), 1);
      if (static_cast<int64_t>(arrivedSinceWrite_) > 2 * couldCarry + 512) outrunsLine_ = true;
    }
    const bool batch = count > kBatchedWaitAbove && (queued > 0 || streaming) && !outrunsLine_ && !hungUp_ &&
                       !(slept && queued == queuedBeforeSleep);
    if (!batch) {
      slept = false;
      WaitReadable(limitMs - elapsed);
      continue;
    }
    const int64_t limitLeft = static_cast<int64_t>(limitMs - elapsed) * 1000000;
    const int64_t missing = LineNanos(count - queued);
    const bool timedOut = SleepUnlessStopped(std::min(missing, limitLeft));
    // A sleep cut short by its limit may find nothing new; only a sleep
    // that lasted the missing bytes' line time is sure to find some.
    known = timedOut && missing <= limitLeft;
    stopSeen = !timedOut;
    slept = true;
    queuedBeforeSleep = queued;
  }
}

bool SerialPort::WaitForInput(uint32_t limitMs) {
  const uint32_t start = TickCount();
  limitMs = AnswerLimitMs(limitMs);
  for (;;) {
    if (QueuedBytes() > 0) return true;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= limitMs || StopRequested()) return false;
    WaitReadable(limitMs - elapsed);
  }
}

void SerialPort::SendImmediate(uint8_t character) {
  if (!IsOpen()) return;
  // Our writes finish before they return, so nothing is queued ahead of it.
  if (::write(fd_.Get(), &character, 1) == 1) {
    lineFreeAt_ = std::max(lineFreeAt_, MonotonicNanos()) + LineNanos(1);
  }
}

bool PortDevicePath(const std::string& name, std::string& path, uint32_t& number) {
  number = 0;
  if (name.empty()) return false;
  // Device names are not case-sensitive where COM ports come from: "com3"
  // is COM3 there, so it is here.
  if (name.size() >= 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
    // The decimal number after the first three characters, as the window
    // takes it; "COM" alone or "COMx" gives 0.
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    if (n < 1 || n > 1024) return false;
    number = static_cast<uint32_t>(n);
    path = "/dev/ttyS" + std::to_string(n - 1);
    return true;
  }
  path = name;
  return true;
}

}  // namespace tarnoset
