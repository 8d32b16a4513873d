#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tarnoset::sim {
namespace {

constexpr size_t kBufferBytes = 256 * 1024;
// While no host holds the slave, the master reports a hang-up on every
// poll; look again this often instead of spinning on it.
constexpr Nanos kHostCheck = 10 * kNanosPerMs;
// Paced bytes are handed over in batches of up to this much wire time; the
// time stamps of each byte stay exact.
constexpr Nanos kBatch = kNanosPerMs / 2;

}  // namespace

Nanos SteadyNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

PtyServer::~PtyServer() = default;

bool PtyServer::Open(std::string& error) {
  master_.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_ || grantpt(master_.Get()) != 0 || unlockpt(master_.Get()) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128] = {};
  if (ptsname_r(master_.Get(), name, sizeof name) != 0) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  termios tio{};
  if (tcgetattr(master_.Get(), &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(master_.Get(), TCSANOW, &tio);
  }
  buffer_.resize(kBufferBytes);
  // Every open and close of the slave, by any process: a host that opens
  // the port when nobody holds it gets a handset switched on anew. (The
  // master's hang-up alone misses a host that closes and reopens at once.)
  opens_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (opens_ && inotify_add_watch(opens_.Get(), slavePath_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    opens_.Reset();
  }
  return true;
}

void PtyServer::TakeOpenEvents(Nanos now) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(opens_.Get(), buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) hostOpens_ = 0;
      if ((event->mask & IN_OPEN) != 0 && hostOpens_++ == 0) PowerCycle(now);
      if ((event->mask & IN_CLOSE) != 0 && hostOpens_ > 0) --hostOpens_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void PtyServer::WithHandset(const std::function<void(Handset&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn(handset_);
}

void PtyServer::PowerCycle(Nanos now) {
  handset_.PowerCycle(now, options_.powerOnDelayMs);
  rxWire_ = txWire_ = now;
  rxPending_ = false;
  txStalled_ = false;
}

bool PtyServer::WriteOutput(Nanos now, Nanos& next, bool& wantWritable) {
  std::deque<TxChunk>& out = handset_.Output();
  const Nanos byte = options_.pace ? handset_.Line().ByteNanos() : 0;
  if (txStalled_) {
    // The host stopped reading; the wire restarts when it reads again.
    txWire_ = std::max(txWire_, now);
    txStalled_ = false;
  }
  if (out.empty()) burstCarry_ = 0;
  while (!out.empty()) {
    TxChunk& chunk = out.front();
    size_t allowed = chunk.bytes.size();
    const Nanos start = std::max(chunk.ready, options_.pace ? txWire_ : Nanos{0});
    const size_t burst = byte > 0 ? std::max<size_t>(options_.burst, 1) : 1;
    if (byte > 0) {
      const Nanos done = now - start;
      allowed = done < byte ? 0 : std::min<size_t>(allowed, static_cast<size_t>(done / byte));
      // Whole groups only (counted on from the chunk before when this one
      // follows it on the wire); a chunk's tail goes with its last byte.
      if (allowed < chunk.bytes.size()) {
        const size_t rest = (burstCarry_ + allowed) % burst;
        allowed = allowed >= rest ? allowed - rest : 0;
      }
    } else if (chunk.ready > now) {
      allowed = 0;
    }
    if (allowed == 0) {
      Nanos wait = 0;
      if (burst > 1) {
        wait = static_cast<Nanos>(std::min(burst - burstCarry_, chunk.bytes.size())) * byte;
      } else if (byte > 0) {
        wait = std::max(byte, std::min<Nanos>(static_cast<Nanos>(chunk.bytes.size()) * byte, kBatch));
      }
      next = std::min(next, start + wait);
      return true;
    }
    const ssize_t n = write(master_.Get(), chunk.bytes.data(), allowed);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        wantWritable = true;
        txStalled_ = true;
        return true;
      }
      return false;  // EIO: no host holds the slave
    }
    if (byte > 0) txWire_ = start + static_cast<Nanos>(n) * byte;
    burstCarry_ = (burstCarry_ + static_cast<size_t>(n)) % burst;
    chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
    if (chunk.bytes.empty()) {
      out.pop_front();
      // The group goes on into the next chunk only if that one is on the
      // wire right behind this one; otherwise the line falls idle here.
      if (out.empty() || out.front().ready > txWire_) burstCarry_ = 0;
    } else if (static_cast<size_t>(n) < allowed) {
      wantWritable = true;
      txStalled_ = true;
      return true;
    }
  }
  return true;
}

bool PtyServer::ReadInput(Nanos now) {
  const Nanos byte = options_.pace ? handset_.Line().ByteNanos() : 0;
  size_t allowed = buffer_.size();
  if (byte > 0) {
    const Nanos done = now - rxWire_;
    allowed = done < byte ? 0 : std::min<size_t>(allowed, static_cast<size_t>(done / byte));
    if (allowed == 0) return true;
  }
  const ssize_t n = read(master_.Get(), buffer_.data(), allowed);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      rxPending_ = false;
      return true;
    }
    return false;  // EIO: no host holds the slave
  }
  if (n == 0) {
    rxPending_ = false;
    return true;
  }
  lastInput_ = now;
  if (byte > 0) {
    handset_.Feed(buffer_.data(), static_cast<size_t>(n), rxWire_ + byte, byte);
    rxWire_ += static_cast<Nanos>(n) * byte;
    if (static_cast<size_t>(n) < allowed) rxPending_ = false;
  } else {
    handset_.Feed(buffer_.data(), static_cast<size_t>(n), now, 0);
    rxPending_ = static_cast<size_t>(n) == allowed;
  }
  return true;
}

ServeEnd PtyServer::Run(int stopFd, std::string& error) {
  Nanos now = SteadyNow();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handset_.PowerOn(now, options_.powerOnDelayMs);
  }
  rxWire_ = txWire_ = lastInput_ = now;
  for (;;) {
    now = SteadyNow();
    Nanos next = INT64_MAX;
    bool wantWritable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handset_.Tick(now);
      if (powerCycle_.Requested()) {
        powerCycle_.Reset();
        PowerCycle(now);
      }
      if (opens_) TakeOpenEvents(now);
      if (hostGone_) {
        pollfd probe{master_.Get(), POLLIN, 0};
        if (poll(&probe, 1, 0) >= 0 && (probe.revents & POLLHUP) == 0) {
          hostGone_ = false;
          // Without open events, a host seen again is the sign.
          if (!opens_) PowerCycle(now);
        }
      }
      if (hostGone_) {
        // Nobody on the line: what the handset says is lost.
        handset_.DiscardOutput();
        next = now + kHostCheck;
      } else {
        bool alive = true;
        if (rxPending_) alive = ReadInput(now);
        if (alive) alive = WriteOutput(now, next, wantWritable);
        if (!alive) {
          hostGone_ = true;
          rxPending_ = false;
          handset_.DiscardOutput();
          continue;
        }
        if (rxPending_) {
          const Nanos byte = options_.pace ? handset_.Line().ByteNanos() : 0;
          int queued = 0;
          ioctl(master_.Get(), FIONREAD, &queued);
          const Nanos want = std::max<Nanos>(1, std::min<Nanos>(static_cast<Nanos>(queued) * byte, kBatch));
          next = std::min(next, byte == 0 ? now : rxWire_ + std::max(byte, want));
        }
      }
      next = std::min(next, handset_.NextTimer());
    }
    if (options_.idleExitMs != 0) {
      const Nanos idleEnd = lastInput_ + Nanos{options_.idleExitMs} * kNanosPerMs;
      if (now >= idleEnd) return ServeEnd::kIdle;
      next = std::min(next, idleEnd);
    }
    if (next <= now && rxPending_) continue;

    pollfd fds[4] = {
        {stopFd, POLLIN, 0}, {powerCycle_.Fd(), POLLIN, 0}, {opens_.Get(), POLLIN, 0}, {master_.Get(), 0, 0}};
    nfds_t count = 3;
    if (!hostGone_) {
      fds[3].events = static_cast<short>((rxPending_ ? 0 : POLLIN) | (wantWritable ? POLLOUT : 0));
      count = 4;
    }
    const Nanos wait = next == INT64_MAX ? -1 : std::max<Nanos>(0, next - now);
    if (wait != 0 && onIdle) onIdle();
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    const int ready = ppoll(fds, count, wait < 0 ? nullptr : &ts, nullptr);
    if (ready < 0 && errno != EINTR) {
      error = std::string("poll failed: ") + std::strerror(errno);
      return ServeEnd::kFailed;
    }
    if (fds[0].revents != 0) return ServeEnd::kStopped;
    if (count == 4 && (fds[3].revents & POLLHUP) != 0 && (fds[3].revents & POLLIN) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      hostGone_ = true;
      rxPending_ = false;
      handset_.DiscardOutput();
      continue;
    }
    if (count == 4 && (fds[3].revents & POLLIN) != 0 && !rxPending_) {
      // The line was idle: the first byte now on it completes one byte time
      // from here.
      rxPending_ = true;
      rxWire_ = std::max(rxWire_, SteadyNow());
    }
  }
}

}  // namespace tarnoset::sim
