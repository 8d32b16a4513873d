#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace tarnoset::platform {

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

std::string Where(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

// Polls `fd` for `events` and `stop` for input. 1: fd ready, 0: time up,
// 2: stopped, -1: failed.
int PollWithStop(int fd, short events, Waitable stop, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {static_cast<int>(stop), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, stop == kNoWaitable ? 1 : 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    return p[0].revents != 0 ? 1 : 2;
  }
}

void SetSendLimit(int fd, uint32_t limitMs) {
  // A server that stops reading must not hold a writer for ever.
  timeval tv{static_cast<time_t>(limitMs / 1000), static_cast<suseconds_t>((limitMs % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : native_(std::exchange(other.native_, kInvalid)), sendLimitMs_(other.sendLimitMs_), shut_(other.shut_.load()) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kInvalid);
    sendLimitMs_ = other.sendLimitMs_;
    shut_ = other.shut_.load();
  }
  return *this;
}

TcpSocket TcpSocket::Connect(const std::string& host, uint16_t port, uint32_t limitMs, Waitable stop,
                             std::string& error) {
  TcpSocket result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  error = "cannot connect to " + Where(host, port);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    TcpSocket candidate;
    candidate.native_ = fd;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const int ready = PollWithStop(fd, POLLOUT, stop, MsUntil(deadline));
      int soError = 0;
      socklen_t len = sizeof soError;
      if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
        rc = 0;
      } else if (ready == 2) {
        error = "stopped while connecting to " + Where(host, port);
        break;
      } else {
        error = ready == 0
                    ? "no answer from " + Where(host, port) + " within " + std::to_string(limitMs) + " ms"
                    : "cannot connect to " + Where(host, port) + ": " + std::strerror(soError != 0 ? soError : errno);
        rc = -1;
      }
    } else if (rc != 0) {
      error = "cannot connect to " + Where(host, port) + ": " + std::strerror(errno);
    }
    if (rc != 0) continue;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetSendLimit(fd, limitMs);
    candidate.sendLimitMs_ = limitMs;
    result = std::move(candidate);
    error.clear();
    break;
  }
  freeaddrinfo(found);
  return result;
}

bool TcpSocket::SendAll(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (native_ == kInvalid) return false;
  iovec v[2] = {{const_cast<uint8_t*>(a), an}, {const_cast<uint8_t*>(b), bn}};
  int count = bn != 0 ? 2 : 1;
  iovec* at = v;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(static_cast<int>(native_), &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

TcpSocket::Received TcpSocket::ReceiveAll(uint8_t* out, size_t n, uint32_t limitMs, Waitable stop) {
  size_t got = 0;
  return ReceiveAtLeast(out, n, n, limitMs, stop, &got);
}

TcpSocket::Received TcpSocket::ReceiveAtLeast(uint8_t* out, size_t least, size_t most, uint32_t limitMs, Waitable stop,
                                              size_t* got) {
  *got = 0;
  if (native_ == kInvalid) return Received::kEnded;
  const int fd = static_cast<int>(native_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (*got < least) {
    // What has come already is taken without a poll first: most reads of a
    // reply find their bytes there.
    const ssize_t r = recv(fd, out + *got, most - *got, MSG_DONTWAIT);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Received::kEnded;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::kEnded;
    switch (PollWithStop(fd, POLLIN, stop, MsUntil(deadline))) {
      case 1: break;
      case 0: return Received::kTimedOut;
      case 2: return Received::kStopped;
      default: return Received::kEnded;
    }
  }
  return Received::kDone;
}

TcpSocket::Readiness TcpSocket::WaitReadable(Waitable wake, int timeoutMs) {
  switch (PollWithStop(static_cast<int>(native_), POLLIN, wake, timeoutMs)) {
    case 0: return Readiness::kTimedOut;
    case 2: return Readiness::kWoken;
    default: return Readiness::kReadable;  // a failed poll: the read finds out why
  }
}

TcpSocket::Ending TcpSocket::WaitEnded(Waitable wake, int timeoutMs) {
  switch (PollWithStop(static_cast<int>(native_), POLLRDHUP, wake, timeoutMs)) {
    case 0: return Ending::kTimedOut;
    case 2: return Ending::kWoken;
    default: return Ending::kEnded;
  }
}

void TcpSocket::Shutdown() {
  if (native_ == kInvalid) return;
  shut_ = true;
  ::shutdown(static_cast<int>(native_), SHUT_RDWR);
}

void TcpSocket::Close() {
  if (native_ != kInvalid) ::close(static_cast<int>(std::exchange(native_, kInvalid)));
  shut_ = false;
}

TcpListener::TcpListener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return;
  }
  native_ = fd;
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  if (native_ != TcpSocket::kInvalid) ::close(static_cast<int>(native_));
}

TcpSocket TcpListener::Accept(uint32_t limitMs) {
  TcpSocket s;
  if (native_ == TcpSocket::kInvalid ||
      PollWithStop(static_cast<int>(native_), POLLIN, kNoWaitable, static_cast<int>(limitMs)) != 1) {
    return s;
  }
  const int fd = accept4(static_cast<int>(native_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return s;
  s.native_ = fd;
  s.sendLimitMs_ = limitMs;
  SetSendLimit(fd, limitMs);
  return s;
}

}  // namespace tarnoset::platform
