/*
 * A worker thread owns the master side of a pseudo-terminal and answers what the code under test
 * writes to the slave. Loop polls the master and collects bytes, Process cuts them into ROM
 * requests or loader frames and records them, and AnswerRom or AnswerLoader replies as the script
 * says. An answered 'J' moves the handset from ROM requests to loader frames and nothing moves it
 * back, so a second boot needs a new object. The test thread reads the records through getters
 * that copy them under the mutex the worker also takes.
 */
#pragma once
// A handset played by the test on the master side of a real pseudo-terminal:
// the boot ROM's single-letter protocol, then a loader that answers the
// commands of a run's preparation (NAND ID, IBT, NAND parameters, manager
// block, erase, speed change). Everything it receives is recorded, so tests
// can check the bytes on the wire. Faults are chosen up front.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/target_protocol.h"

namespace tarnoset::test {

struct HandsetScript {
  bool announce = true;            // send 0x81 until the 'D' comes
  std::vector<uint8_t> noise;      // sent once before the first 0x81
  bool announceAfterEcho = false;  // one more 0x81 right behind the echo
  bool echoConnect = true;         // echo the connecting 'D'
  bool ackRom = true;              // answer the ROM requests
  uint8_t romFill = 0;             // non-zero: 'P', 'Q' and 'G' answered with this byte
  bool startLoader = true;         // 0xBE after 'J'
  uint32_t startDelayMs = 20;      // from 'J' to the 0xBE
  bool echoCode = false;           // response frames carry the command code at offset 2
  bool managerCrc = true;          // false: the manager block comes with 0xFFFFFFFF
  std::array<uint8_t, 4> id{0xEC, 0xA1, 0x00, 0x15};
  uint32_t idStatus = 0;
  uint16_t idMagic = FrameMagic;
  bool answerId = true;
  uint32_t ibtStatus = 0;
  // Only numbers below the block count in the IBT command matter, as AnswerLoader walks from 0 up
  // to that count.
  std::set<int32_t> badBlocks;
  bool ackNandParam = true;
  // A non-zero status also holds back the record that otherwise follows the response.
  uint32_t managerStatus = 0;  // 0xFF: none present
  bool validManagerBlock = true;
};

class ScriptedHandset {
 public:
  // If openpty fails, the path stays empty and no thread starts. Raw mode keeps the terminal from
  // echoing or translating the binary protocol before the port under test applies its own
  // settings.
  explicit ScriptedHandset(HandsetScript script = {}) : script_(std::move(script)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // A blocking write to a slave nobody reads could hang the worker, and with it the join in the
    // destructor. Non-blocking, Send gets control back and can look at done_.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  // The join comes before the closes, so the worker never polls or writes a descriptor that is
  // already closed. Loop sees done_ after at most one 20 ms poll when idle.
  ~ScriptedHandset() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  ScriptedHandset(const ScriptedHandset&) = delete;
  ScriptedHandset& operator=(const ScriptedHandset&) = delete;

  const std::string& Path() const { return path_; }

  // Bytes of the ROM phase (after the connecting 'D'), and loader frames.
  std::vector<uint8_t> RomBytes() const {
    std::lock_guard lock(mutex_);
    return romBytes_;
  }
  // A frame is recorded before it is answered, so once the test holds the answer, the frame is in
  // this copy.
  std::vector<CommandFrame> Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The data of the 'L' requests in order of arrival, without letter and count. The addresses sent
  // with 'S' play no part in it.
  std::vector<uint8_t> LoadedImage() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  bool Connected() const { return connected_; }

 private:
  enum class Phase { kRom, kLoader };

  // A write that takes nothing waits up to 20 ms for room and tries again, until all bytes are out
  // or the handset is being destroyed.
  void Send(const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n && !done_) {
      const ssize_t w = write(master_, bytes + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 20);
      }
    }
  }
  void Send(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> v(bytes);
    Send(v.data(), v.size());
  }
  void SendFrame(const ResponseFrame& frame) {
    const FrameBytes b = frame.Pack();
    Send(b.data(), b.size());
  }

  void Loop() {
    int quiet = 0;
    while (!done_) {
      pollfd p{master_, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      if (ready > 0 && (p.revents & POLLIN) != 0) {
        uint8_t chunk[4096];
        const ssize_t r = read(master_, chunk, sizeof chunk);
        if (r > 0) in_.insert(in_.end(), chunk, chunk + r);
        Process();
        continue;
      }
      // The counter is last in the condition, so it rises only on idle passes before the connect.
      // Each third one announces: three polls of 20 ms make about one 0x81 every 60 ms.
      if (phase_ == Phase::kRom && !connected_ && script_.announce && ++quiet % 3 == 0) {
        if (!script_.noise.empty() && !noiseSent_) Send(script_.noise.data(), script_.noise.size());
        noiseSent_ = true;
        Send({0x81});
      }
    }
  }

  // How many bytes the ROM request at the front needs, or 0 when unknown.
  size_t RomRequestLength() const {
    // An unlisted letter takes one byte, so Process records it and goes on with the next. The
    // caller makes sure in_ is not empty.
    switch (in_[0]) {
      case 'T': return 2;
      case 'P':
      case 'Q':
      case 'J': return 1;
      case 'D': return 21;
      case 'S': return 5;
      case 'G': return 2;
      // Until the count byte is here, asking for 2 makes Process wait. The count is one less than
      // the number of words: 63 gives 2 + 64 * 4 = 258 bytes.
      case 'L': return in_.size() >= 2 ? 2 + (in_[1] + 1u) * 4 : 2;
      default: return 1;
    }
  }

  // One read may bring several requests or only part of one, so this runs until in_ holds no
  // complete one and leaves the rest for the next read. The phase is looked at on each pass
  // because a 'J' changes it midway.
  void Process() {
    for (;;) {
      if (phase_ == Phase::kRom) {
        if (in_.empty()) return;
        if (!connected_) {
          // Wait for the connecting 'D'; anything else is dropped.
          const uint8_t b = in_.front();
          in_.erase(in_.begin());
          if (b == 'D') {
            connected_ = true;
            if (script_.echoConnect) Send({'D'});
            if (script_.announceAfterEcho) Send({0x81});
          }
          continue;
        }
        const size_t need = RomRequestLength();
        if (in_.size() < need) return;
        std::vector<uint8_t> request(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
        {
          // The lock covers the recording alone. The answer may sleep or wait for room, and the
          // getters must not wait with it.
          std::lock_guard lock(mutex_);
          romBytes_.insert(romBytes_.end(), request.begin(), request.end());
          if (request[0] == 'L') loaded_.insert(loaded_.end(), request.begin() + 2, request.end());
        }
        AnswerRom(request);
      } else {
        if (in_.size() < kFrameSize) return;
        FrameBytes bytes{};
        std::copy_n(in_.begin(), kFrameSize, bytes.begin());
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(kFrameSize));
        const CommandFrame frame = CommandFrame::Unpack(bytes);
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(frame);
        }
        AnswerLoader(frame);
      }
    }
  }

  void AnswerRom(const std::vector<uint8_t>& request) {
    // Without answers a 'J' does not start the loader either, so later bytes are still cut up as
    // ROM requests.
    if (!script_.ackRom) return;
    switch (request[0]) {
      case 'P':
        if (script_.romFill != 0) {
          const std::vector<uint8_t> id(5, script_.romFill);
          Send(id.data(), id.size());
        } else {
          Send({1, 2, 3, 4, 5});
        }
        break;
      case 'Q': {
        const std::vector<uint8_t> info(16, script_.romFill != 0 ? script_.romFill : 0x51);
        Send(info.data(), info.size());
        break;
      }
      case 'G': {
        // The count byte is again one less than the words: 0 asks for one word, 4 bytes.
        const std::vector<uint8_t> words((request[1] + 1u) * 4, script_.romFill != 0 ? script_.romFill : 0x47);
        Send(words.data(), words.size());
        break;
      }
      case 'J':
        phase_ = Phase::kLoader;
        if (script_.startLoader) {
          // This sleeps on the worker thread, so nothing is read meanwhile and the destructor
          // waits for it too.
          usleep(script_.startDelayMs * 1000);
          Send({kLoaderStart});
        }
        break;
      default: Send({'O'}); break;
    }
  }

  void AnswerLoader(const CommandFrame& frame) {
    ResponseFrame response;
    response.magic = FrameMagic;
    response.crc = kNoCrc;
    if (script_.echoCode) response.code = frame.code;
    switch (frame.code) {
      case CMD_READ_NAND_ID:
        if (!script_.answerId) return;
        response.magic = script_.idMagic;
        for (size_t i = 0; i < 4; ++i) response.words[i] = script_.id[i];
        response.status = script_.idStatus;
        SendFrame(response);
        break;
      // The table follows the response whatever the status. With bad block 3 and a count of 5,
      // blocks 0, 1, 2 and 4 are marked good.
      case CMD_GET_IBT: {
        response.status = script_.ibtStatus;
        SendFrame(response);
        Ibt ibt;
        for (int32_t b = 0; b < static_cast<int32_t>(frame.params[0]); ++b) ibt.SetGood(b, !script_.badBlocks.count(b));
        Send(ibt.bytes.data(), ibt.bytes.size());
        break;
      }
      case CMD_SET_NAND_PARAM:
        if (script_.ackNandParam) Send({'O'});
        break;
      case CMD_GET_MANAGER_BLOCK: {
        response.status = script_.managerStatus;
        std::vector<uint8_t> record(kManagerBlockBytes, 0);
        if (script_.validManagerBlock) {
          const uint8_t magic[4] = {0x04, 0x03, 0x02, 0x01};
          std::copy_n(magic, 4, record.begin());
          std::copy_n(magic, 4, record.end() - 4);
          record[4] = 1;
        }
        // The checksum covers the record as built, so a record without its magic still has a
        // matching one. Tests can thus fail the content and the checksum separately.
        response.crc = script_.managerCrc ? Crc32(record.data(), record.size()) : kNoCrc;
        SendFrame(response);
        if (script_.managerStatus == 0) Send(record.data(), record.size());
        break;
      }
      case CMD_ERASE_BLOCK: Send({'O'}); break;
      // Other commands are recorded but get no answer.
      default: break;
    }
  }

  HandsetScript script_;
  int master_ = -1;
  // Held open for the object's lifetime, so the master sees no hang-up when the code under test
  // closes its port.
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> connected_{false};
  // This, phase_ and in_ belong to the worker thread alone and need no lock.
  bool noiseSent_ = false;
  Phase phase_ = Phase::kRom;
  std::vector<uint8_t> in_;
  // Guards the three records below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<uint8_t> romBytes_;
  std::vector<uint8_t> loaded_;
  std::vector<CommandFrame> frames_;
};

}  // namespace tarnoset::test
