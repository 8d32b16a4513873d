#pragma once
// TCP connections: BSD sockets on POSIX, Winsock on Windows (started once,
// on first use). Every wait has a limit and may also end on a stop or
// wake-up object, so a server that goes silent never holds a caller, and a
// run's stop never waits for a server.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/waits.h"

namespace tarnoset::platform {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` (a name or an address) and connects within `limitMs`,
  // trying each address in turn; ends early when `stop` becomes ready. The
  // connection sends at once (TCP_NODELAY), and a send that the peer does
  // not take within `limitMs` fails. On failure the socket is not Valid and
  // `error` says what failed ("cannot connect to HOST:PORT: why").
  static TcpSocket Connect(const std::string& host, uint16_t port, uint32_t limitMs, Waitable stop, std::string& error);

  bool Valid() const { return native_ != kInvalid; }

  // Sends every byte of `a`, then of `b`. False when the connection is lost
  // or the peer took nothing for the send limit; what was sent is then
  // unknown, and the connection should be given up.
  bool SendAll(const uint8_t* a, size_t an, const uint8_t* b = nullptr, size_t bn = 0);

  enum class Received { kDone, kEnded, kTimedOut, kStopped };
  // Exactly `n` bytes within `limitMs` of the call. kEnded: the peer closed,
  // the connection failed or was shut down (the bytes so far are lost).
  Received ReceiveAll(uint8_t* out, size_t n, uint32_t limitMs, Waitable stop = kNoWaitable);
  // At least `least` and at most `most` bytes (what has come already, up to
  // `most`), within `limitMs`; `*got` says how many, also when it fails.
  Received ReceiveAtLeast(uint8_t* out, size_t least, size_t most, uint32_t limitMs, Waitable stop, size_t* got);

  enum class Readiness { kReadable, kWoken, kTimedOut };
  // Waits until bytes or the connection's end can be read, `wake` is ready,
  // or `timeoutMs` passes (-1: no limit). Reads nothing. A readable socket
  // wins over a wake-up that comes at the same time.
  Readiness WaitReadable(Waitable wake, int timeoutMs);
  enum class Ending { kEnded, kWoken, kTimedOut };
  // Waits until the connection ends (the peer closed it, it failed or this
  // side shut it down), `wake` is ready, or `timeoutMs` passes (-1: no
  // limit). Bytes that come do not end the wait; nothing is read. Windows
  // tells a peer's close only together with bytes: there the wait sees
  // only this side's shutdown, `wake` and the time.
  Ending WaitEnded(Waitable wake, int timeoutMs);

  // Ends both directions: a thread waiting on this socket in another call
  // sees the end at once. Safe from any thread while another uses the
  // socket; the handle stays open until Close or destruction.
  void Shutdown();
  void Close();

 private:
  friend class TcpListener;
  static constexpr intptr_t kInvalid = -1;
  intptr_t native_ = kInvalid;  // the descriptor, or the SOCKET
  intptr_t event_ = 0;          // Windows: the event that FD_READ and FD_CLOSE set
  uint32_t sendLimitMs_ = 0;
  std::atomic<bool> shut_{false};  // Shutdown was called (a reader then stops waiting)
};

// A listening socket on a free port of the loopback address, for the tests'
// small servers: it never listens beyond this machine.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool Listening() const { return native_ != TcpSocket::kInvalid; }
  uint16_t Port() const { return port_; }
  // The next connection within `limitMs`; not Valid when none came. Its
  // sends have the same limit.
  TcpSocket Accept(uint32_t limitMs);

 private:
  intptr_t native_ = TcpSocket::kInvalid;
  uint16_t port_ = 0;
};

}  // namespace tarnoset::platform
