/*
 * Puts the emulated USB handset on the network as a USB/IP server. The accept loop gives each
 * connection its own thread, which answers one device list or one import request; a granted import
 * keeps the socket and becomes a session that trades transfers until the client or the device
 * goes. A session runs on that one thread and holds two queues: finished answers waiting for their
 * due time, and transfers the device has not answered yet. The bus clock, the totals and the
 * import flag are shared by the connection threads under the server's mutex. Open must succeed
 * before Run, since it creates the listening socket and powers the handset on.
 */
#include "sim/usbip_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "common/format.h"

namespace tarnoset::sim {
namespace {

// The protocol's numbers, as this server reads and writes them.
constexpr uint16_t kProtocolVersion = 0x0111;
constexpr uint16_t kReqDevlist = 0x8005;
constexpr uint16_t kRepDevlist = 0x0005;
constexpr uint16_t kReqImport = 0x8003;
constexpr uint16_t kRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
// Linux errno values, negated, written out as numbers because they go over the wire to the client.
constexpr int32_t kErrNoDevice = -19;
constexpr int32_t kErrPipe = -32;
constexpr int32_t kErrConnReset = -104;
// Checked before the payload buffer is sized, so a bad length field ends the session instead of
// allocating up to 4 GiB.
constexpr uint32_t kLargestTransfer = 16u << 20;

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Blocks until the socket has taken everything. False means the connection is unusable, possibly
// after part of the bytes has gone out, so nothing more can be framed on it.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
    // whole process.
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Exactly n bytes, each piece within 5 s: a client that stops in the middle
// of a request is dropped.
bool RecvAll(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, 5000);
    if (rc < 0 && errno == EINTR) continue;
    // Zero is the 5 s timeout. The limit starts again with each piece received, so a slow but
    // steady sender is not cut off.
    if (rc <= 0) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Builds the 312-byte device description shared by the list and import replies: 256 bytes of path,
// 32 of bus id, then 24 of numbers in network order. The client reads it by offset, so field sizes
// and order must not change.
std::vector<uint8_t> DeviceRecord(const UsbDeviceModel& model, const std::string& busId, uint32_t devnum,
                                  bool highSpeed) {
  std::vector<uint8_t> d(256, 0);
  const std::string path = "/sys/devices/platform/handset-sim/usb1/" + busId;
  // Copying at most 255 bytes, and 31 for the bus id below, keeps a terminating zero in each
  // fixed-size field.
  std::memcpy(d.data(), path.data(), std::min<size_t>(path.size(), 255));
  std::vector<uint8_t> id(32, 0);
  std::memcpy(id.data(), busId.data(), std::min<size_t>(busId.size(), 31));
  d.insert(d.end(), id.begin(), id.end());
  PutBe32(d, 1);
  PutBe32(d, devnum);
  PutBe32(d, highSpeed ? 3 : 2);
  PutBe16(d, model.VendorId());
  PutBe16(d, model.ProductId());
  PutBe16(d, 0x0100);
  d.insert(d.end(), {0, 0, 0, 1, 1, 1});
  return d;
}

}  // namespace

// One import: the URB traffic of one client with one device.
class UsbIpServer::Session {
 public:
  Session(UsbIpServer& server, int fd, std::shared_ptr<UsbDeviceModel> model, uint32_t devid)
      : s_(server), fd_(fd), model_(std::move(model)), devid_(devid) {}

  // Until the client drops the import (true) or the device goes (false).
  bool Run();

 private:
  // An answer already built in full; Flush sends it once `due` has passed.
  struct Reply {
    uint32_t seqnum;
    Nanos due;
    std::vector<uint8_t> bytes;
  };
  // A transfer the client still waits for. Only entries with `bulkIn` set are offered to the
  // device again; the others stay until the client unlinks them or the device leaves.
  struct Parked {
    uint32_t seqnum;
    uint8_t endpoint;
    uint32_t length;
    bool bulkIn;
    Nanos retryAt;  // BulkAnswer::kNever: at the next OUT transfer
  };

  Nanos Now() const { return s_.NowNs(); }
  std::vector<uint8_t> RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& in,
                                 uint32_t actual) const;
  // When an answer may leave: after `ready`, and with pacing after the bus
  // has carried it.
  Nanos Carry(Nanos ready, uint32_t bytes, bool control, bool in);
  // The bus model's time for one transfer of `bytes`.
  Nanos BusTime(uint32_t bytes, bool control) const;
  // When a bulk OUT of `bytes` submitted at `ready` reaches the device (Carry
  // without counting it).
  Nanos Carried(Nanos ready, uint32_t bytes);
  bool Submit(const uint8_t* h);
  bool Unlink(const uint8_t* h);
  void PollIns();
  bool Flush();
  bool DeviceStays();

  UsbIpServer& s_;
  int fd_;
  std::shared_ptr<UsbDeviceModel> model_;
  uint32_t devid_;
  std::deque<Reply> replies_;
  std::deque<Parked> parked_;
};

// Builds the 48-byte answer header followed by the IN data. Ten words fill 40 bytes and the resize
// zeroes the last 8. `actual` is passed separately because an OUT transfer reports the bytes it
// took while carrying no data back.
std::vector<uint8_t> UsbIpServer::Session::RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& in,
                                                     uint32_t actual) const {
  std::vector<uint8_t> r;
  r.reserve(48 + in.size());
  for (uint32_t v : {kRetSubmit, seqnum, 0u, 0u, 0u, static_cast<uint32_t>(status), actual, 0u, 0xFFFFFFFFu, 0u}) {
    PutBe32(r, v);
  }
  r.resize(48, 0);
  r.insert(r.end(), in.begin(), in.end());
  return r;
}

Nanos UsbIpServer::Session::BusTime(uint32_t bytes, bool control) const {
  const bool high = s_.options_.highSpeed;
  const uint32_t packet = high ? 512 : 64;
  // Rounds up to whole packets, and an empty transfer still costs one. For example, 4108 bytes are
  // 65 packets of 64, so 65 x 1000000 / 19 = 3421052 ns; at high speed they are 9 packets of 512,
  // or 86538 ns.
  const uint64_t packets = std::max<uint64_t>(1, (uint64_t{bytes} + packet - 1) / packet);
  // Bulk: 19 packets a 1 ms frame, or 13 a 125 us microframe.
  const Nanos time = high ? static_cast<Nanos>(packets * 125000 / 13) : static_cast<Nanos>(packets * 1000000 / 19);
  const Nanos frame = high ? 125000 : 1000000;
  // A control transfer takes at least one whole frame or microframe, however few bytes it moves.
  return control ? std::max(time, frame) : time;
}

Nanos UsbIpServer::Session::Carried(Nanos ready, uint32_t bytes) {
  // Without pacing the bus takes no time, so the bytes arrive as soon as they are submitted.
  if (!s_.options_.pace) return ready;
  std::lock_guard lock(s_.mutex_);
  return std::max(ready, s_.busFree_) + BusTime(bytes, false);
}

// Counts the transfer in the totals and, with pacing, books it on the bus. Call it exactly once
// per answered transfer: a second call would count the bytes twice and delay everything behind
// them. The totals, including the minimum bus time, are kept without pacing too.
Nanos UsbIpServer::Session::Carry(Nanos ready, uint32_t bytes, bool control, bool in) {
  const Nanos time = BusTime(bytes, control);
  std::lock_guard lock(s_.mutex_);
  ++s_.totals_.transfers;
  (in ? s_.totals_.bytesIn : s_.totals_.bytesOut) += bytes;
  s_.totals_.busMinimum += time;
  if (!s_.options_.pace) return ready;
  // Transfers queue behind each other. If the bus is free at 12 ms and a 1 ms transfer is ready at
  // 10 ms, it is due at 13 ms, and the next one cannot start before that.
  const Nanos due = std::max(ready, s_.busFree_) + time;
  s_.busFree_ = due;
  return due;
}

// Handles one submit request whose 48-byte header is at `h`. It answers, parks or stalls the
// transfer; false means the stream can no longer be followed, and Run then ends the import.
bool UsbIpServer::Session::Submit(const uint8_t* h) {
  const uint32_t seqnum = Be32(h + 4), direction = Be32(h + 12), endpoint = Be32(h + 16);
  const uint32_t length = Be32(h + 24), packets = Be32(h + 36);
  if (length > kLargestTransfer || endpoint > 15 || direction > 1) return false;
  // Isochronous transfers are not this device's: their packet descriptors
  // would follow.
  if (packets != 0 && packets != 0xFFFFFFFFu) return false;
  std::vector<uint8_t> out;
  if (direction == 0) {
    out.resize(length);
    // The OUT data follows the header directly and must be read even if the device will refuse it,
    // or its bytes would be taken for the next header.
    if (length != 0 && !RecvAll(fd_, out.data(), length)) return false;
  }
  const uint64_t nowMs = s_.NowMs();
  const Nanos now = Now();
  if (endpoint == 0) {
    const UsbSetup setup = UsbSetup::Load(h + 40);
    if (setup.bmRequestType == 0x23 && setup.bRequest == 3 && setup.wValue == 4) {
      // SET_FEATURE(PORT_RESET) to the hub's port: a reset of the device.
      model_->BusReset(nowMs);
      replies_.push_back({seqnum, Carry(now, 0, true, false), RetSubmit(seqnum, 0, {}, 0)});
      return true;
    }
    // The setup packet and the request each carry a length; the smaller one limits what an IN
    // answer may return.
    const uint32_t wanted = std::min<uint32_t>(setup.wLength, length);
    const ControlAnswer answer =
        model_->Control(setup, std::span<const uint8_t>(out.data(), direction == 0 ? out.size() : 0), nowMs);
    if (answer.kind == ControlAnswer::Kind::kNoAnswer) {
      // With no answer from the device, the client's request stays open until it is unlinked or
      // the device leaves the bus.
      parked_.push_back({seqnum, 0, length, false, BulkAnswer::kNever});
      return true;
    }
    const Nanos ready = now + Nanos{answer.delayMs} * kNanosPerMs;
    if (answer.kind == ControlAnswer::Kind::kStall) {
      replies_.push_back({seqnum, Carry(ready, 0, true, false), RetSubmit(seqnum, kErrPipe, {}, 0)});
      return true;
    }
    std::vector<uint8_t> data;
    if (direction == 1)
      data.assign(answer.data.begin(), answer.data.begin() + std::min<size_t>(answer.data.size(), wanted));
    // IN reports the bytes returned, which may be fewer than asked; OUT reports the full length as
    // taken.
    const uint32_t actual = direction == 1 ? static_cast<uint32_t>(data.size()) : length;
    replies_.push_back({seqnum, Carry(ready, actual, true, direction == 1), RetSubmit(seqnum, 0, data, actual)});
    return true;
  }
  // Bit 7 of an endpoint address marks the IN direction, so endpoint 1 becomes 0x81 for IN and
  // stays 0x01 for OUT.
  const uint8_t address = static_cast<uint8_t>(endpoint | (direction == 1 ? 0x80 : 0));
  if (direction == 1) {
    // Queued at the back even when the device has data ready, so that older IN transfers are
    // filled first. A retry time of 0 makes PollIns ask at once.
    parked_.push_back({seqnum, address, length, true, 0});
    PollIns();
    return true;
  }
  // Paced, the device has the bytes only once the bus has carried them
  // (behind what it carries already), not as soon as they reach this server.
  const BulkAnswer answer = model_->BulkOut(address, out, now, Carried(now, length));
  if (answer.kind == BulkAnswer::Kind::kLater) {
    parked_.push_back({seqnum, address, length, false, BulkAnswer::kNever});
  } else {
    const int32_t status = answer.kind == BulkAnswer::Kind::kStall ? kErrPipe : 0;
    const Nanos ready = now + Nanos{answer.delayMs} * kNanosPerMs;
    replies_.push_back({seqnum, Carry(ready, status == 0 ? length : 0, false, false),
                        RetSubmit(seqnum, status, {}, status == 0 ? length : 0)});
  }
  // The bytes just delivered may have produced an answer for an IN transfer that was already
  // parked.
  PollIns();
  return true;
}

// Offers the parked bulk IN transfers to the device, oldest first, and moves each answered one to
// the replies. It stops at the first that must wait, so later transfers cannot overtake it and
// receive its data.
void UsbIpServer::Session::PollIns() {
  const Nanos now = Now();
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (!it->bulkIn) {
      ++it;
      continue;
    }
    // An entry marked kNever is not held back here: it is asked again on every call, so at each
    // turn of Run's loop.
    if (it->retryAt != BulkAnswer::kNever && it->retryAt > now) break;
    BulkAnswer answer = model_->BulkIn(it->endpoint, it->length, now);
    if (answer.kind == BulkAnswer::Kind::kLater) {
      it->retryAt = answer.retryAtNs;
      break;
    }
    const int32_t status = answer.kind == BulkAnswer::Kind::kStall ? kErrPipe : 0;
    // The client's buffer holds only `length` bytes, so a longer answer is cut before its size is
    // reported.
    if (answer.data.size() > it->length) answer.data.resize(it->length);
    const uint32_t actual = static_cast<uint32_t>(answer.data.size());
    const Nanos ready = now + Nanos{answer.delayMs} * kNanosPerMs;
    replies_.push_back(
        {it->seqnum, Carry(ready, actual, false, true), RetSubmit(it->seqnum, status, answer.data, actual)});
    it = parked_.erase(it);
  }
}

// Cancels a transfer by its sequence number. If it was still parked or its answer had not left, it
// is removed and reported as -ECONNRESET, and no submit answer follows. Status 0 means it was not
// found, as when its answer has already been sent.
bool UsbIpServer::Session::Unlink(const uint8_t* h) {
  const uint32_t seqnum = Be32(h + 4), target = Be32(h + 20);
  int32_t status = 0;
  auto parked = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.seqnum == target; });
  if (parked != parked_.end()) {
    parked_.erase(parked);
    status = kErrConnReset;
  } else {
    auto reply = std::find_if(replies_.begin(), replies_.end(), [&](const Reply& r) { return r.seqnum == target; });
    if (reply != replies_.end()) {
      replies_.erase(reply);
      status = kErrConnReset;
    }
  }
  std::vector<uint8_t> r;
  for (uint32_t v : {kRetUnlink, seqnum, 0u, 0u, 0u, static_cast<uint32_t>(status)}) PutBe32(r, v);
  r.resize(48, 0);
  // Sent directly instead of through the reply queue, so a cancellation does not wait for answers
  // that are not due yet.
  return SendAll(fd_, r);
}

bool UsbIpServer::Session::Flush() {
  const Nanos now = Now();
  // Answers leave in the order they were ready.
  std::stable_sort(replies_.begin(), replies_.end(), [](const Reply& a, const Reply& b) { return a.due < b.due; });
  while (!replies_.empty() && replies_.front().due <= now) {
    if (!SendAll(fd_, replies_.front().bytes)) return false;
    replies_.pop_front();
  }
  return true;
}

bool UsbIpServer::Session::DeviceStays() {
  std::string busId;
  uint32_t devnum = 0;
  // Compares the device object itself, not its IDs, so a handset switched on again with an
  // identical device still ends this import.
  return s_.Present(busId, devnum) == model_;
}

// Each turn collects IN data, sends what is due, checks that the device is still there, then
// sleeps until the next due time or request. Every socket failure or malformed request returns
// true, the same as a client that hangs up.
bool UsbIpServer::Session::Run() {
  for (;;) {
    PollIns();
    if (!Flush()) return true;
    if (!DeviceStays()) {
      // The device left the bus: what is still open ends with -ENODEV.
      for (const Reply& r : replies_) SendAll(fd_, r.bytes);
      for (const Parked& p : parked_) SendAll(fd_, RetSubmit(p.seqnum, kErrNoDevice, {}, 0));
      return false;
    }
    const Nanos now = Now();
    // The 200 ms cap bounds how long a change made from another thread, such as a power cycle,
    // goes unnoticed while the client is silent.
    Nanos next = now + 200 * kNanosPerMs;
    for (const Reply& r : replies_) next = std::min(next, r.due);
    for (const Parked& p : parked_) {
      if (!p.bulkIn) continue;
      // PollIns asks from the oldest IN transfer on and stops at the first
      // that must wait: the ones behind it are not due before it.
      if (p.retryAt != BulkAnswer::kNever) next = std::min(next, p.retryAt);
      break;
    }
    const uint64_t change = s_.handset_.NextChangeMs(s_.NowMs());
    // Milliseconds and nanoseconds can be mixed here because both clocks count from the same
    // `start_`.
    if (change != UINT64_MAX) next = std::min(next, static_cast<Nanos>(change) * kNanosPerMs);
    // To the nanosecond: the bus model's times fall within milliseconds.
    const Nanos wait = std::max<Nanos>(0, next - now);
    const timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    const int rc = ppoll(&p, 1, &timeout, nullptr);
    if (rc < 0 && errno != EINTR) return true;
    // A timeout or a signal just starts the next turn, which does whatever has come due.
    if (rc <= 0) continue;
    uint8_t h[48];
    if (!RecvAll(fd_, h, sizeof h)) return true;
    // Lets the accept loop measure idleness from the last request, not from the moment the
    // connection was made.
    s_.lastActivityMs_ = static_cast<int64_t>(s_.NowMs());
    const uint32_t command = Be32(h);
    const bool ok = command == kCmdSubmit ? Submit(h) : command == kCmdUnlink ? Unlink(h) : false;
    if (!ok) return true;
  }
}

UsbIpServer::UsbIpServer(UsbHandset& handset, UsbIpServeOptions options)
    : handset_(handset), options_(std::move(options)), start_(std::chrono::steady_clock::now()) {}

UsbIpServer::~UsbIpServer() {
  if (listen_ >= 0) close(listen_);
}

// Time since this server was constructed, on the steady clock, so changes to the system time do
// not move due times.
Nanos UsbIpServer::NowNs() const {
  return static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
}

uint64_t UsbIpServer::NowMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

bool UsbIpServer::Open(std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options_.port);
  if (const int rc = getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = Format("cannot resolve %s: %s", options_.host.c_str(), gai_strerror(rc));
    return false;
  }
  // Preset for the case where socket() fails for every address; a failed bind or listen replaces
  // it with a text that includes the reason.
  error = Format("cannot listen on %s:%u", options_.host.c_str(), options_.port);
  // The first address that can be bound wins, and the rest are not tried.
  for (addrinfo* a = found; a != nullptr && listen_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 8) != 0) {
      error = Format("cannot listen on %s:%u: %s", options_.host.c_str(), options_.port, std::strerror(errno));
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // Reads the port back from the socket, because a configured port of 0 lets the system choose
    // one.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_ = fd;
  }
  freeaddrinfo(found);
  if (listen_ < 0) return false;
  handset_.PowerOn(NowMs());
  error.clear();
  return true;
}

// Asks the handset what is on the bus and notes any change. Each newly seen device gets the next
// number and starts out not imported: the boot ROM may be 1-1 and the loader after it 1-2. A
// client holding the old bus id therefore cannot import the new device by mistake. With nothing
// present, the bus id is empty and the number stays as it was.
std::shared_ptr<UsbDeviceModel> UsbIpServer::Present(std::string& busId, uint32_t& devnum) {
  std::shared_ptr<UsbDeviceModel> present = handset_.Present(NowMs());
  std::lock_guard lock(mutex_);
  if (present != current_) {
    current_ = present;
    imported_ = false;
    if (present) ++devnum_;
  }
  devnum = devnum_;
  busId = present ? Format("1-%u", devnum_) : std::string();
  return present;
}

void UsbIpServer::PowerCycle() {
  {
    std::lock_guard lock(mutex_);
    // The handset counts flash busy time from its last power-on, so the sum so far is saved before
    // PowerOn starts it again. Totals adds this base back.
    flashBase_ += handset_.FlashBusy();
  }
  handset_.PowerOn(NowMs());
}

BusTotals UsbIpServer::Totals() {
  std::lock_guard lock(mutex_);
  BusTotals t = totals_;
  t.flashBusy = flashBase_ + handset_.FlashBusy();
  return t;
}

// Handles one connection from its first request to its end. The socket belongs to Run, which
// closes it after joining this thread.
void UsbIpServer::Serve(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t op[8];
  if (!RecvAll(fd, op, sizeof op)) return;
  const uint16_t code = static_cast<uint16_t>(op[2] << 8 | op[3]);
  std::string busId;
  uint32_t devnum = 0;
  if (code == kReqDevlist) {
    std::shared_ptr<UsbDeviceModel> present = Present(busId, devnum);
    std::vector<uint8_t> r;
    PutBe16(r, kProtocolVersion);
    PutBe16(r, kRepDevlist);
    PutBe32(r, 0);
    bool listed;
    {
      std::lock_guard lock(mutex_);
      // A device already in use is left out of the list, as a second import of it would be
      // refused.
      listed = present && !imported_;
    }
    PutBe32(r, listed ? 1 : 0);
    if (listed) {
      const std::vector<uint8_t> d = DeviceRecord(*present, busId, devnum, options_.highSpeed);
      r.insert(r.end(), d.begin(), d.end());
      // Only the list reply carries this interface entry; the import reply ends after the device
      // record.
      r.insert(r.end(), {present->InterfaceClass(), present->InterfaceSubClass(), present->InterfaceProtocol(), 0});
    }
    SendAll(fd, r);
    return;
  }
  if (code != kReqImport) return;
  uint8_t wanted[32];
  if (!RecvAll(fd, wanted, sizeof wanted)) return;
  const std::string asked(reinterpret_cast<const char*>(wanted), strnlen(reinterpret_cast<const char*>(wanted), 32));
  std::shared_ptr<UsbDeviceModel> present = Present(busId, devnum);
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    // Check and claim happen under one lock, so of two clients asking at the same time only one
    // gets the device.
    granted = present && asked == busId && !imported_;
    if (granted) {
      imported_ = true;
      ++sessions_;
    }
  }
  std::vector<uint8_t> r;
  PutBe16(r, kProtocolVersion);
  PutBe16(r, kRepImport);
  PutBe32(r, granted ? 0 : 1);
  if (granted) {
    const std::vector<uint8_t> d = DeviceRecord(*present, busId, devnum, options_.highSpeed);
    r.insert(r.end(), d.begin(), d.end());
  }
  if (!SendAll(fd, r) || !granted) {
    // The client never received the grant, so the claim is undone; otherwise the device would stay
    // marked as imported with no session using it.
    if (granted) {
      std::lock_guard lock(mutex_);
      imported_ = false;
      --sessions_;
    }
    return;
  }
  // The totals run for the server's whole life; the difference from this snapshot gives the
  // figures logged for this import.
  const BusTotals before = Totals();
  Session session(*this, fd, present, 1u << 16 | devnum);
  const bool dropped = session.Run();
  // The client sees the end now, as when a server's device leaves its bus,
  // not when the accept loop next gets round to closing the socket.
  shutdown(fd, SHUT_RDWR);
  const BusTotals after = Totals();
  bool rearm = false;
  {
    std::lock_guard lock(mutex_);
    --sessions_;
    // If another device has appeared meanwhile, the flag describes that one and must not be
    // cleared here.
    if (current_ == present) imported_ = false;
    // The handset is switched on anew only after the client let go, with no other session left and
    // the same device still present. A device that left by itself, as at the jump to the loader,
    // must not be reset.
    rearm = dropped && options_.rearm && sessions_ == 0 && current_ == present;
  }
  if (log) {
    log(
        Format("import of %s ended (%s): %llu transfers, %llu bytes out, %llu bytes in, bus minimum %.3f ms, "
               "flash busy %.3f ms",
               busId.c_str(), dropped ? "dropped by the client" : "the device left the bus",
               static_cast<unsigned long long>(after.transfers - before.transfers),
               static_cast<unsigned long long>(after.bytesOut - before.bytesOut),
               static_cast<unsigned long long>(after.bytesIn - before.bytesIn),
               static_cast<double>(after.busMinimum - before.busMinimum) / kNanosPerMs,
               static_cast<double>(after.flashBusy - before.flashBusy) / kNanosPerMs));
  }
  // Done after the lock is released, because PowerCycle takes the same non-recursive mutex.
  if (rearm) {
    PowerCycle();
    if (log) log("handset switched off and on: the boot ROM is on the bus again");
  }
}

// Accepts clients until `stopFd` becomes readable, the idle limit passes or poll fails. A stop
// returns true, the idle limit false with an empty `error`, and a failure false with a text.
// `error` is not cleared here, so it must be empty on entry.
bool UsbIpServer::Run(int stopFd, std::string& error) {
  struct Running {
    std::thread thread;
    int fd;
    // Set by the thread as its last step, so the loop can join it without waiting long. It is
    // shared because the vector moves its entries while threads run.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> running;
  lastActivityMs_ = static_cast<int64_t>(NowMs());
  bool idle = false;
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // The timeout makes the loop collect finished threads and check the idle limit even when
    // nobody connects.
    const int rc = poll(p, 2, 200);
    if (rc < 0 && errno != EINTR) {
      error = Format("poll: %s", std::strerror(errno));
      break;
    }
    if (p[1].revents != 0) break;
    for (auto it = running.begin(); it != running.end();) {
      if (*it->done) {
        it->thread.join();
        // Closed only after the join, so the descriptor number cannot be reused while the thread
        // still works with it.
        close(it->fd);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    // An open connection holds off the idle exit, however quiet it is.
    if (options_.idleExitMs != 0 && running.empty() &&
        static_cast<int64_t>(NowMs()) - lastActivityMs_ > static_cast<int64_t>(options_.idleExitMs)) {
      idle = true;
      break;
    }
    if (rc > 0 && (p[0].revents & POLLIN) != 0) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      lastActivityMs_ = static_cast<int64_t>(NowMs());
      auto done = std::make_shared<std::atomic<bool>>(false);
      running.push_back({std::thread([this, fd, done] {
                           Serve(fd);
                           *done = true;
                         }),
                         fd, done});
    }
  }
  // Shutting down all sockets first wakes threads waiting in poll or recv, so the joins below do
  // not wait for their clients.
  for (Running& r : running) shutdown(r.fd, SHUT_RDWR);
  for (Running& r : running) {
    r.thread.join();
    close(r.fd);
  }
  return !idle && error.empty();
}

}  // namespace tarnoset::sim
