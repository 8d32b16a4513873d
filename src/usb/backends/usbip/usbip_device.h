#pragma once
// One imported device of the USB/IP client backend: its connection, the
// transfers under way on it, and the turn to read its answers (the reader
// thread's, or a waiting thread's). Only usbip_backend.cpp includes this.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/wait_helper.h"
#include "platform/socket.h"
#include "platform/stop_signal.h"
#include "usb/backends/usbip/usbip_backend.h"
#include "usb/backends/usbip/usbip_wire.h"

namespace tarnoset::usb {

using Clock = std::chrono::steady_clock;
using namespace usbip;
using platform::TcpSocket;

namespace usbip_device {

inline int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// What has come from a connection and is not read yet: the answers that a
// poll finds are taken in one receive, not two per answer.
struct Inbox {
  std::array<uint8_t, 8192> bytes;
  size_t head = 0;
  size_t tail = 0;
  size_t Held() const { return tail - head; }
};

// Reads from a connection, each call within `limitMs` of its start; a
// stop ends it as a lost connection. With an inbox, small reads go through
// it; large ones (an IN transfer's data) go straight to their place.
class SocketSource final : public Source {
 public:
  SocketSource(TcpSocket& socket, uint32_t limitMs, platform::Waitable stop = platform::kNoWaitable,
               Inbox* inbox = nullptr)
      : socket_(socket), limitMs_(limitMs), stop_(stop), inbox_(inbox) {}
  bool Read(uint8_t* out, size_t n) override {
    if (inbox_ != nullptr) {
      const size_t taken = std::min(n, inbox_->Held());
      if (taken > 0) std::memcpy(out, inbox_->bytes.data() + inbox_->head, taken);
      inbox_->head += taken;
      out += taken;
      n -= taken;
      if (n == 0) return true;
      inbox_->head = inbox_->tail = 0;
      if (n < inbox_->bytes.size() / 2) {
        size_t got = 0;
        const TcpSocket::Received r =
            socket_.ReceiveAtLeast(inbox_->bytes.data(), n, inbox_->bytes.size(), limitMs_, stop_, &got);
        if (r != TcpSocket::Received::kDone) {
          ended_ = true;
          return false;
        }
        std::memcpy(out, inbox_->bytes.data(), n);
        inbox_->head = n;
        inbox_->tail = got;
        return true;
      }
    }
    if (socket_.ReceiveAll(out, n, limitMs_, stop_) == TcpSocket::Received::kDone) return true;
    ended_ = true;
    return false;
  }
  // The connection closed or went silent (as against bytes that make no sense).
  bool Ended() const { return ended_; }

 private:
  TcpSocket& socket_;
  uint32_t limitMs_;
  platform::Waitable stop_;
  Inbox* inbox_;
  bool ended_ = false;
};

inline TransferStatus StatusOf(int32_t status) {
  switch (status) {
    case 0: return TransferStatus::kCompleted;
    case kEPIPE: return TransferStatus::kStalled;
    case kENODEV:
    case kESHUTDOWN: return TransferStatus::kNoDevice;
    case kETIME:
    case kETIMEDOUT: return TransferStatus::kTimedOut;
    case kECONNRESET:
    case kENOENT: return TransferStatus::kCancelled;
    default: return TransferStatus::kFailed;
  }
}

}  // namespace usbip_device

using namespace usbip_device;

// Answers are read by one thread at a time: the device's reader thread, or
// a thread that waits for a transfer it started (a helper, see
// common/wait_helper.h), which then ends the transfer itself instead of
// being woken by the reader thread. While helpers read, the reader thread
// only looks now and then whether they still do, and keeps the limits.
class UsbIpBackend::Device final : public BackendDevice,
                                   public WaitHelper,
                                   public std::enable_shared_from_this<Device> {
 public:
  Device(TcpSocket socket, ExportedDevice exported, uint32_t port, const UsbIpOptions& options,
         std::function<void(const std::string&, uint32_t)> onGone)
      : socket_(std::move(socket)),
        exported_(std::move(exported)),
        port_(port),
        options_(options),
        onGone_(std::move(onGone)) {}
  ~Device() override {
    Close(false);
    if (reader_.joinable()) reader_.detach();
  }

  void Start() {
    self_ = weak_from_this();
    reader_ = std::thread([this] { Read(); });
  }

  // Ends the connection and waits for the reader; `report` says whether the
  // backend hears of it.
  void Close(bool report) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      report_ = report;
    }
    socket_.Shutdown();
    Wake();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  DeviceInfo Info() const override {
    DeviceInfo info;
    info.port = port_;
    info.vendorId = exported_.vendorId;
    info.productId = exported_.productId;
    info.bcdDevice = exported_.bcdDevice;
    if (!exported_.interfaces.empty()) {
      info.interfaceClass = exported_.interfaces[0].interfaceClass;
      info.interfaceSubClass = exported_.interfaces[0].interfaceSubClass;
      info.interfaceProtocol = exported_.interfaces[0].interfaceProtocol;
    }
    info.busId = exported_.busId;
    return info;
  }

  std::shared_ptr<PendingTransfer> SubmitControl(const SetupPacket& setup, uint8_t* data, uint32_t limitMs,
                                                 TransferCallback done) override {
    uint8_t raw[8];
    setup.Store(raw);
    return Submit(setup.DeviceToHost() ? USBIP_DIR_IN : USBIP_DIR_OUT, 0, raw, data, setup.wLength, limitMs,
                  std::move(done));
  }

  std::shared_ptr<PendingTransfer> SubmitBulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t limitMs,
                                              TransferCallback done) override {
    const uint8_t none[8] = {};
    return Submit((endpoint & 0x80) != 0 ? USBIP_DIR_IN : USBIP_DIR_OUT, endpoint & 0x0F, none, data, length, limitMs,
                  std::move(done));
  }

  uint32_t PortStatus() override {
    std::lock_guard lock(mutex_);
    return gone_ ? 0 : USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  }

  // The server turns SET_FEATURE(PORT_RESET) to the port into a reset of
  // the device it exports.
  bool ResetPort() override {
    const SetupPacket reset{0x23, 3, 4, 0, 0};
    return ControlTransferSync(*this, reset, nullptr, options_.ioLimitMs).status == TransferStatus::kCompleted;
  }

  // The connection ends (the device is reported gone); the next list
  // imports it again on the same port.
  void CyclePort() override {
    socket_.Shutdown();
    Wake();
  }

  const std::string& BusId() const { return exported_.busId; }
  bool Gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  struct Handle final : PendingTransfer {
    Handle(std::weak_ptr<Device> d, uint32_t s) : device(std::move(d)), seqnum(s) {}
    void Cancel() override {
      if (auto d = device.lock()) d->Unlink(seqnum, TransferStatus::kCancelled);
    }
    std::weak_ptr<Device> device;
    uint32_t seqnum;
  };

  struct Pending {
    TransferCallback done;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    uint32_t direction = 0;
    uint32_t seqnum = 0;
    // OUT data sent from `buffer` itself (see Submit).
    bool lent = false;
    // Started on a thread that may read its answer (see Submit).
    bool helped = true;
    Clock::time_point deadline = Clock::time_point::max();
    bool unlinking = false;
    uint32_t unlinkSeqnum = 0;
    Clock::time_point unlinkDeadline = Clock::time_point::max();
    TransferStatus reason = TransferStatus::kCancelled;
  };
  // A transfer that ended without the server's answer: its late answer is
  // read and dropped.
  struct Abandoned {
    uint32_t direction;
    uint32_t length;
  };

  std::shared_ptr<PendingTransfer> Submit(uint32_t direction, uint32_t endpoint, const uint8_t setup[8], uint8_t* data,
                                          uint32_t length, uint32_t limitMs, TransferCallback done) {
    if (length > kMaxTransfer || (length != 0 && data == nullptr)) {
      done({TransferStatus::kFailed, 0});
      return nullptr;
    }
    uint32_t seqnum;
    std::vector<uint8_t> header;
    const bool lent = direction == USBIP_DIR_OUT && length > 0;
    // This thread will likely wait for the transfer, and may then read its
    // answer; one that will not (or the reader thread itself) leaves it to
    // the reader thread, which then reads while the transfer is under way.
    const bool helped = std::this_thread::get_id() != readerThreadId_.load() && OfferWaitHelper(self_);
    {
      std::lock_guard lock(mutex_);
      if (gone_ || closing_) {
        done({TransferStatus::kNoDevice, 0});
        return nullptr;
      }
      seqnum = nextSeqnum_++;
      header = SubmitHeader(seqnum, exported_.DevId(), direction, endpoint, direction == USBIP_DIR_IN ? 0x0200 : 0,
                            length, setup);
      Pending p;
      p.done = std::move(done);
      p.buffer = data;
      p.length = length;
      p.direction = direction;
      p.seqnum = seqnum;
      p.lent = lent;
      p.helped = helped;
      if (!helped) ++unhelped_;
      if (limitMs != 0) p.deadline = Clock::now() + std::chrono::milliseconds(limitMs);
      pending_.emplace(seqnum, std::move(p));
      // The OUT data go to the socket from the caller's buffer. The answer,
      // an unlink's or a lost connection may end the transfer while they
      // are still being written: its end then waits for the writing (Finish),
      // so the buffer is never freed under the writer.
      if (lent) sending_.insert(seqnum);
    }
    bool written;
    {
      std::lock_guard lock(writeMutex_);
      written = socket_.SendAll(header.data(), header.size(), lent ? data : nullptr, lent ? length : 0);
    }
    if (lent) {
      std::lock_guard lock(mutex_);
      sending_.erase(seqnum);
      if (finishWaits_ > 0) sent_.notify_all();
    }
    // A connection that cannot take a request is lost: the reader ends every
    // transfer, this one too.
    if (!written) socket_.Shutdown();
    // The reader waits for replies and for the earliest limit: only a
    // transfer with a limit of its own can shorten that wait. (The bus's
    // bulk transfers have none; waking the reader for each one cost a
    // thread switch per transfer.)
    if (limitMs != 0 || !helped) Wake();
    return std::make_shared<Handle>(weak_from_this(), seqnum);
  }

  void Unlink(uint32_t seqnum, TransferStatus reason) {
    uint32_t unlinkSeqnum;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(seqnum);
      if (it == pending_.end() || it->second.unlinking) return;
      it->second.unlinking = true;
      it->second.reason = reason;
      it->second.unlinkSeqnum = unlinkSeqnum = nextSeqnum_++;
      it->second.unlinkDeadline = Clock::now() + std::chrono::milliseconds(options_.unlinkLimitMs);
      unlinks_[unlinkSeqnum] = seqnum;
    }
    const std::vector<uint8_t> header = UnlinkHeader(unlinkSeqnum, exported_.DevId(), seqnum);
    {
      std::lock_guard lock(writeMutex_);
      if (!socket_.SendAll(header.data(), header.size())) socket_.Shutdown();
    }
    Wake();
  }

  // The reader thread looks at the limits and at closing_ again.
  void Wake() { wake_.Request(); }

  // With `mutex_` held: `p` is no longer pending.
  void Forget(const Pending& p) {
    if (!p.helped) --unhelped_;
  }

  void Finish(Pending& p, TransferResult result) {
    if (p.lent) {
      std::unique_lock lock(mutex_);
      ++finishWaits_;
      sent_.wait(lock, [&] { return sending_.count(p.seqnum) == 0; });
      --finishWaits_;
    }
    TransferCallback done = std::move(p.done);
    if (done) done(result);
  }

  // Limits that passed: an unlink for a transfer over its limit, and the end
  // of one whose unlink went unconfirmed. Returns the wait until the next.
  int Expire() {
    std::vector<uint32_t> toUnlink;
    std::vector<Pending> ended;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (!p.unlinking && p.deadline <= now) toUnlink.push_back(it->first);
        if (p.unlinking && p.unlinkDeadline <= now) {
          abandoned_[it->first] = {p.direction, p.length};
          unlinks_.erase(p.unlinkSeqnum);
          Forget(p);
          ended.push_back(std::move(p));
          it = pending_.erase(it);
          continue;
        }
        next = std::min(next, p.unlinking ? p.unlinkDeadline : p.deadline);
        ++it;
      }
    }
    for (Pending& p : ended) Finish(p, {p.reason, 0});
    for (uint32_t s : toUnlink) Unlink(s, TransferStatus::kTimedOut);
    if (!toUnlink.empty()) return 0;
    return next == Clock::time_point::max() ? -1 : MsUntil(next) + 1;
  }

  // One reply; false when the connection cannot go on.
  bool ReadReply(SocketSource& in, std::string& error) {
    RetHeader h;
    if (!ReadRetHeader(in, h, error)) return false;
    if (h.command == USBIP_RET_UNLINK) {
      Pending ended;
      bool found = false;
      {
        std::lock_guard lock(mutex_);
        auto u = unlinks_.find(h.seqnum);
        if (u != unlinks_.end()) {
          auto it = pending_.find(u->second);
          if (it != pending_.end()) {
            // Status 0: the transfer had completed before the unlink; its
            // answer, if it still comes, is dropped.
            abandoned_[it->first] = {it->second.direction, it->second.length};
            ended = std::move(it->second);
            pending_.erase(it);
            Forget(ended);
            found = true;
          }
          unlinks_.erase(u);
        }
      }
      if (found) Finish(ended, {ended.reason, 0});
      return true;
    }
    Pending p;
    bool live = false;
    uint32_t direction = 0, asked = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(h.seqnum);
      if (it != pending_.end()) {
        live = true;
        direction = it->second.direction;
        asked = it->second.length;
      } else if (auto a = abandoned_.find(h.seqnum); a != abandoned_.end()) {
        direction = a->second.direction;
        asked = a->second.length;
        abandoned_.erase(a);
      } else {
        error = Format("a reply to request %u, which was never sent or was answered already", h.seqnum);
        return false;
      }
    }
    uint32_t dataBytes = 0;
    if (!RetSubmitDataBytes(h, direction, asked, dataBytes, error)) return false;
    // Only the thread that reads ends transfers, but the reader thread's
    // limits may have given this one up meanwhile: its data are then
    // dropped as a late answer's.
    if (live) {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(h.seqnum);
      if (it == pending_.end()) {
        live = false;
      } else {
        p = std::move(it->second);
        pending_.erase(it);
        Forget(p);
        if (p.unlinking) unlinks_.erase(p.unlinkSeqnum);
      }
    }
    if (!live) {
      std::vector<uint8_t> drop(dataBytes);
      if (!in.Read(drop.data(), drop.size())) {
        error = "the connection ended inside a reply's data";
        return false;
      }
      return true;
    }
    if (dataBytes != 0 && !in.Read(p.buffer, dataBytes)) {
      error = "the connection ended inside a reply's data";
      Finish(p, {TransferStatus::kNoDevice, 0});
      return false;
    }
    TransferStatus status = StatusOf(h.status);
    if (status == TransferStatus::kCancelled && p.unlinking) status = p.reason;
    if (status == TransferStatus::kNoDevice) {
      std::lock_guard lock(mutex_);
      vanished_ = true;
    }
    const uint32_t moved = direction == USBIP_DIR_IN ? dataBytes : std::min(h.actualLength, asked);
    Finish(p, {status, status == TransferStatus::kCompleted || status == TransferStatus::kStalled ? moved : 0});
    std::lock_guard lock(mutex_);
    return !vanished_;
  }

  // Waits in a waiting thread's place (see the class comment).
  bool HelpWhileWaiting(platform::Waitable wake, int timeoutMs) override {
    const Clock::time_point deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] { return timeoutMs < 0 ? -1 : MsUntil(deadline); };
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (gone_ || closing_ || broken_ || readerThread_ == std::this_thread::get_id()) return false;
        // A wait nested in work this thread does as the reader cannot read.
        if (reading_ && holder_ == std::this_thread::get_id()) return false;
        if (!reading_) break;
        // Wait for the turn to read, or for the caller's own wake-up; the
        // reader thread is asked to give the turn up.
        const bool askReader = holder_ == readerThread_;
        if (askReader) yieldWanted_ = true;
        ++contenders_;
        lock.unlock();
        if (askReader) Wake();
        const platform::Waitable items[2] = {wake, turn_.Ready()};
        bool ready[2] = {};
        const bool any = platform::WaitForAny(items, 2, left(), ready);
        lock.lock();
        --contenders_;
        if (!any || ready[0]) return true;
      }
      TakeTurn();
      helped_ = true;
    }
    const TcpSocket::Readiness ready =
        inbox_.Held() > 0 ? TcpSocket::Readiness::kReadable : socket_.WaitReadable(wake, left());
    bool broken = false;
    if (ready == TcpSocket::Readiness::kReadable) {
      SocketSource in(socket_, options_.ioLimitMs, platform::kNoWaitable, &inbox_);
      std::string error;
      if (!ReadReply(in, error)) {
        std::lock_guard lock(mutex_);
        broken_ = broken = true;
        brokenGarbage_ = !in.Ended() && !vanished_;
      }
    }
    PassTurn();
    // The reader thread ends the connection.
    if (broken) {
      socket_.Shutdown();
      Wake();
    }
    return true;
  }

  // With `mutex_` held: this thread reads the answers now.
  void TakeTurn() {
    reading_ = true;
    holder_ = std::this_thread::get_id();
    if (turn_.Requested()) turn_.Reset();
  }

  void PassTurn() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      const bool reader = holder_ == readerThread_;
      reading_ = false;
      holder_ = {};
      if (contenders_ > 0) {
        turn_.Request();
      } else {
        // An answer nobody waits to read may come while no helper reads: the
        // reader thread reads it.
        wake = unhelped_ > 0 && !reader;
      }
    }
    if (wake) Wake();
  }

  void Read() {
    std::string error;
    bool garbage = false;
    {
      std::lock_guard lock(mutex_);
      readerThread_ = std::this_thread::get_id();
    }
    readerThreadId_ = std::this_thread::get_id();
    // The connection's end, seen while helpers had the turn.
    bool ended = false;
    for (;;) {
      const int wait = Expire();
      bool park;
      {
        std::lock_guard lock(mutex_);
        if (closing_) break;
        if (broken_) {
          garbage = brokenGarbage_;
          break;
        }
        // Helpers read while they wait; only when none has for a while, or
        // an answer is nobody's to read, does this thread read again.
        park = reading_ || contenders_ > 0 || (unhelped_ == 0 && !ended && (helped_ || yieldWanted_));
        helped_ = yieldWanted_ = false;
        if (!park) TakeTurn();
      }
      if (park) {
        // A handset that leaves the bus ends its connection: that is seen
        // at once, though no helper waits.
        const TcpSocket::Ending end =
            socket_.WaitEnded(wake_.Ready(), wait < 0 ? kHelpedLookMs : std::min(wait, kHelpedLookMs));
        if (end == TcpSocket::Ending::kWoken) wake_.Reset();
        if (end == TcpSocket::Ending::kEnded) ended = true;
        continue;
      }
      const TcpSocket::Readiness ready =
          inbox_.Held() > 0 ? TcpSocket::Readiness::kReadable : socket_.WaitReadable(wake_.Ready(), wait);
      if (ready == TcpSocket::Readiness::kWoken) wake_.Reset();
      bool lost = false;
      if (ready == TcpSocket::Readiness::kReadable) {
        SocketSource in(socket_, options_.ioLimitMs, platform::kNoWaitable, &inbox_);
        if (!ReadReply(in, error)) {
          std::lock_guard lock(mutex_);
          garbage = !in.Ended() && !vanished_;
          lost = true;
        }
      }
      PassTurn();
      if (lost) break;
    }
    std::vector<Pending> left;
    bool report;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      for (auto& [s, p] : pending_) {
        Forget(p);
        left.push_back(std::move(p));
      }
      pending_.clear();
      report = !closing_ || report_;
    }
    socket_.Shutdown();
    for (Pending& p : left) Finish(p, {garbage ? TransferStatus::kFailed : TransferStatus::kNoDevice, 0});
    if (report && onGone_) onGone_(exported_.busId, port_);
  }

  TcpSocket socket_;
  const ExportedDevice exported_;
  const uint32_t port_;
  const UsbIpOptions options_;
  const std::function<void(const std::string&, uint32_t)> onGone_;
  // How often the reader thread looks whether helpers still read.
  static constexpr int kHelpedLookMs = 1000;

  platform::StopSignal wake_;
  // Ready when the turn to read is free and a helper waits for it.
  platform::StopSignal turn_;
  std::weak_ptr<WaitHelper> self_;
  std::mutex mutex_;
  std::mutex writeMutex_;
  std::map<uint32_t, Pending> pending_;
  std::map<uint32_t, uint32_t> unlinks_;  // unlink seqnum -> transfer seqnum
  std::map<uint32_t, Abandoned> abandoned_;
  // Transfers whose OUT data are being written; their ends wait on `sent_`.
  std::set<uint32_t> sending_;
  std::condition_variable sent_;
  int finishWaits_ = 0;
  uint32_t nextSeqnum_ = 1;
  bool gone_ = false;
  bool vanished_ = false;
  bool closing_ = false;
  bool report_ = false;
  // The turn to read answers: whether a thread has it, and which. Only the
  // thread that has it touches the inbox.
  Inbox inbox_;
  bool reading_ = false;
  std::thread::id holder_;
  std::thread::id readerThread_;
  // The same, for Submit without the lock.
  std::atomic<std::thread::id> readerThreadId_;
  // Helpers waiting for the turn; whether one read since the reader
  // thread last looked; whether one asks the reader thread for the turn.
  int contenders_ = 0;
  bool helped_ = false;
  // Transfers under way that no helper will read the answer of.
  int unhelped_ = 0;
  bool yieldWanted_ = false;
  // A helper found the connection unusable; the reader thread ends it.
  bool broken_ = false;
  bool brokenGarbage_ = false;
  std::thread reader_;
};

}  // namespace tarnoset::usb
