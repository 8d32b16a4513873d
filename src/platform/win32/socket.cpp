#include "platform/socket.h"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <chrono>
#include <utility>

#include "platform/win32/wide.h"

namespace tarnoset::platform {

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Winsock wants one WSAStartup per process before any call; it is never
// undone (the process's end does that).
bool Started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string Where(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

std::string ErrorText(int code) {
  return win32::SystemMessage(static_cast<DWORD>(code)) + " (" + std::to_string(code) + ")";
}

// Waits for `event` or `stop`. 1: event, 0: time up, 2: stopped, -1: failed.
int WaitWithStop(HANDLE event, Waitable stop, int timeoutMs) {
  HANDLE handles[2] = {event, reinterpret_cast<HANDLE>(stop)};
  const DWORD count = stop == kNoWaitable ? 1 : 2;
  const DWORD r =
      WaitForMultipleObjects(count, handles, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r == WAIT_OBJECT_0) return 1;
  if (r == WAIT_OBJECT_0 + 1) return 2;
  return r == WAIT_TIMEOUT ? 0 : -1;
}

// True when `s` can be read (bytes, or its end) or written, now.
bool ReadyNow(SOCKET s, bool forWrite) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval zero{0, 0};
  return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &zero) > 0;
}

void SetNoDelay(SOCKET s) {
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : native_(std::exchange(other.native_, kInvalid)),
      event_(std::exchange(other.event_, 0)),
      sendLimitMs_(other.sendLimitMs_),
      shut_(other.shut_.load()) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kInvalid);
    event_ = std::exchange(other.event_, 0);
    sendLimitMs_ = other.sendLimitMs_;
    shut_ = other.shut_.load();
  }
  return *this;
}

TcpSocket TcpSocket::Connect(const std::string& host, uint16_t port, uint32_t limitMs, Waitable stop,
                             std::string& error) {
  TcpSocket result;
  if (!Started()) {
    error = "cannot connect to " + Where(host, port) + ": Winsock did not start";
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "cannot resolve " + host + ": " + ErrorText(rc);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  error = "cannot connect to " + Where(host, port);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    TcpSocket candidate;
    candidate.native_ = static_cast<intptr_t>(s);
    candidate.event_ = reinterpret_cast<intptr_t>(WSACreateEvent());
    const HANDLE event = reinterpret_cast<HANDLE>(candidate.event_);
    // The socket becomes non-blocking; FD_CONNECT says how the connect ended.
    if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_CONNECT) != 0) continue;
    int code = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      const int ready = WaitWithStop(event, stop, MsUntil(deadline));
      WSANETWORKEVENTS events{};
      if (ready == 1 && WSAEnumNetworkEvents(s, event, &events) == 0 && (events.lNetworkEvents & FD_CONNECT) != 0) {
        code = events.iErrorCode[FD_CONNECT_BIT];
      } else if (ready == 2) {
        error = "stopped while connecting to " + Where(host, port);
        break;
      } else if (ready == 0) {
        error = "no answer from " + Where(host, port) + " within " + std::to_string(limitMs) + " ms";
        continue;
      } else {
        code = WSAGetLastError();
      }
    }
    if (code != 0) {
      error = "cannot connect to " + Where(host, port) + ": " + ErrorText(code);
      continue;
    }
    // From here the event tells a waiting reader that bytes or the end came.
    if (WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0) continue;
    SetNoDelay(s);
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
  const SOCKET s = static_cast<SOCKET>(native_);
  const struct {
    const uint8_t* data;
    size_t size;
  } parts[2] = {{a, an}, {b, bn}};
  for (const auto& part : parts) {
    size_t done = 0;
    // The socket is non-blocking (the reader's event needs that): a full
    // send buffer is waited out here, within the send limit.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendLimitMs_);
    while (done < part.size) {
      const int chunk = static_cast<int>(std::min<size_t>(part.size - done, 1 << 20));
      const int n = send(s, reinterpret_cast<const char*>(part.data + done), chunk, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        deadline = Clock::now() + std::chrono::milliseconds(sendLimitMs_);
        continue;
      }
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        const int left = MsUntil(deadline);
        timeval tv{left / 1000, (left % 1000) * 1000};
        if (left > 0 && select(0, nullptr, &set, nullptr, &tv) > 0) continue;
      }
      return false;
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
  const SOCKET s = static_cast<SOCKET>(native_);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (*got < least) {
    const int chunk = static_cast<int>(std::min<size_t>(most - *got, 1 << 20));
    const int r = recv(s, reinterpret_cast<char*>(out + *got), chunk, 0);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return Received::kEnded;
    switch (WaitReadable(stop, MsUntil(deadline))) {
      case Readiness::kReadable: break;
      case Readiness::kTimedOut: return Received::kTimedOut;
      case Readiness::kWoken: return Received::kStopped;
    }
  }
  return Received::kDone;
}

TcpSocket::Readiness TcpSocket::WaitReadable(Waitable wake, int timeoutMs) {
  const SOCKET s = static_cast<SOCKET>(native_);
  const HANDLE event = reinterpret_cast<HANDLE>(event_);
  const Clock::time_point deadline =
      timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The event may be left over from bytes read since; clearing it before
    // looking means that bytes coming after the look set it again (each
    // recv re-arms FD_READ).
    ResetEvent(event);
    if (native_ == kInvalid || shut_ || ReadyNow(s, false)) return Readiness::kReadable;
    const int ready = WaitWithStop(event, wake, timeoutMs < 0 ? -1 : MsUntil(deadline));
    if (ready == 2) return ReadyNow(s, false) ? Readiness::kReadable : Readiness::kWoken;
    if (ready == 0) return Readiness::kTimedOut;
    if (ready < 0) return Readiness::kReadable;  // a failed wait: the read finds out why
  }
}

TcpSocket::Ending TcpSocket::WaitEnded(Waitable wake, int timeoutMs) {
  if (native_ == kInvalid || shut_) return Ending::kEnded;
  bool woken = false;
  if (!WaitForAny(&wake, 1, timeoutMs, &woken)) return Ending::kTimedOut;
  return shut_ ? Ending::kEnded : Ending::kWoken;
}

void TcpSocket::Shutdown() {
  if (native_ == kInvalid) return;
  ::shutdown(static_cast<SOCKET>(native_), SD_BOTH);
  shut_ = true;
  // A shutdown of our own side raises no FD_CLOSE here: wake the reader,
  // whose next recv fails.
  if (event_ != 0) SetEvent(reinterpret_cast<HANDLE>(event_));
}

void TcpSocket::Close() {
  if (native_ != kInvalid) closesocket(static_cast<SOCKET>(std::exchange(native_, kInvalid)));
  shut_ = false;
  if (event_ != 0) WSACloseEvent(reinterpret_cast<HANDLE>(std::exchange(event_, 0)));
}

TcpListener::TcpListener() {
  if (!Started()) return;
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    closesocket(s);
    return;
  }
  native_ = static_cast<intptr_t>(s);
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  if (native_ != TcpSocket::kInvalid) closesocket(static_cast<SOCKET>(native_));
}

TcpSocket TcpListener::Accept(uint32_t limitMs) {
  TcpSocket result;
  if (native_ == TcpSocket::kInvalid) return result;
  const SOCKET listening = static_cast<SOCKET>(native_);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(listening, &set);
  timeval tv{static_cast<long>(limitMs / 1000), static_cast<long>((limitMs % 1000) * 1000)};
  if (select(0, &set, nullptr, nullptr, &tv) <= 0) return result;
  const SOCKET s = accept(listening, nullptr, nullptr);
  if (s == INVALID_SOCKET) return result;
  result.native_ = static_cast<intptr_t>(s);
  result.event_ = reinterpret_cast<intptr_t>(WSACreateEvent());
  if (result.event_ == 0 || WSAEventSelect(s, reinterpret_cast<HANDLE>(result.event_), FD_READ | FD_CLOSE) != 0) {
    result.Close();
    return result;
  }
  SetNoDelay(s);
  result.sendLimitMs_ = limitMs;
  return result;
}

}  // namespace tarnoset::platform
