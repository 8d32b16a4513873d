// The USB/IP client against tiny scripted servers on this machine's
// loopback: replies that are garbage, truncated, overstated or never come,
// and what the client sends in its requests. Built for Linux and Windows
// (Winsock).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/wait_helper.h"
#include "platform/socket.h"
#include "usb/backend_recorder.h"
#include "usb/backends/usbip/usbip_backend.h"

namespace tarnoset::usb::test {
namespace {

using platform::TcpSocket;
using Bytes = std::vector<uint8_t>;

// A server that plays a script: the list and the import from fixed bytes,
// then `urbs` on the import's connection.
class ScriptedServer {
 public:
  ScriptedServer() {
    EXPECT_TRUE(listener_.Listening());
    port = listener_.Port();
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      std::vector<std::thread> connections;
      while (!stop_) {
        auto socket = std::make_shared<TcpSocket>(listener_.Accept(50));
        if (!socket->Valid()) continue;
        // Lists and imports side by side, as a real server takes them.
        connections.emplace_back([this, socket] {
          uint8_t op[8];
          if (Recv(*socket, op, 8)) {
            ++requests;
            if (op[3] == 0x05) {
              if (silentList) {
                UntilTheClientGoes(*socket);
              } else {
                Send(*socket, devlist);
              }
            } else if (op[3] == 0x03) {
              uint8_t busId[32];
              if (!Recv(*socket, busId, 32)) return;
              if (silentImport) {
                UntilTheClientGoes(*socket);
              } else if (Send(*socket, import) && urbs) {
                urbs(*socket);
              }
            }
          }
        });
      }
      for (std::thread& t : connections) t.join();
    });
  }
  static bool Recv(TcpSocket& socket, uint8_t* out, size_t n) {
    return socket.ReceiveAll(out, n, 5000) == TcpSocket::Received::kDone;
  }
  static bool Send(TcpSocket& socket, const Bytes& bytes) {
    return bytes.empty() || socket.SendAll(bytes.data(), bytes.size());
  }
  // Says nothing and keeps the connection until the client closes it.
  static void UntilTheClientGoes(TcpSocket& socket) {
    uint8_t b;
    socket.ReceiveAll(&b, 1, 600000);
  }

  uint16_t port = 0;
  Bytes devlist;
  Bytes import;
  std::function<void(TcpSocket&)> urbs;
  // Requests that go unanswered.
  bool silentList = false;
  bool silentImport = false;
  std::atomic<int> requests{0};

 private:
  platform::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint32_t Be32At(const uint8_t* at) { return static_cast<uint32_t>(at[0] << 24 | at[1] << 16 | at[2] << 8 | at[3]); }

void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
Bytes OpHeader(uint16_t code, uint32_t status) {
  Bytes b{0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  Be32(b, status);
  return b;
}
Bytes DeviceRecord(const std::string& busId, uint8_t interfaces) {
  Bytes d(256, 0);
  Bytes id(32, 0);
  std::memcpy(id.data(), busId.data(), busId.size());
  d.insert(d.end(), id.begin(), id.end());
  Be32(d, 1);
  Be32(d, 4);
  Be32(d, 2);
  d.insert(d.end(), {0x12, 0x09, 0x00, 0x02, 0x01, 0x00, 0, 0, 0, 1, 1, interfaces});
  return d;
}
Bytes Devlist(uint8_t claimed, uint8_t sent) {
  Bytes b = OpHeader(0x0005, 0);
  Be32(b, 1);
  const Bytes d = DeviceRecord("1-4", claimed);
  b.insert(b.end(), d.begin(), d.end());
  for (uint8_t i = 0; i < sent; ++i) b.insert(b.end(), {0xFF, 0, 0, 0});
  return b;
}
Bytes Import() {
  Bytes b = OpHeader(0x0003, 0);
  const Bytes d = DeviceRecord("1-4", 1);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}
Bytes RetSubmit(uint32_t seqnum, int32_t status, uint32_t actual, uint32_t packets, const Bytes& data = {}) {
  Bytes b;
  for (uint32_t v : {3u, seqnum, 0u, 0u, 0u, static_cast<uint32_t>(status), actual, 0u, packets, 0u}) Be32(b, v);
  b.resize(48, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Reads one CMD_SUBMIT (and its OUT data); returns its seqnum, 0 on failure.
uint32_t ReadSubmit(TcpSocket& fd) {
  uint8_t h[48];
  if (!ScriptedServer::Recv(fd, h, 48)) return 0;
  const uint32_t seqnum = Be32At(h + 4);
  const uint32_t direction = h[15];
  const uint32_t length = Be32At(h + 24);
  if (direction == 0 && length != 0) {
    Bytes out(length);
    if (!ScriptedServer::Recv(fd, out.data(), length)) return 0;
  }
  return seqnum;
}

// A client of `server`, which lists again every 100 ms, reporting to `seen`.
std::unique_ptr<UsbIpBackend> ClientOf(const ScriptedServer& server, Recorder& seen) {
  UsbIpOptions options;
  options.port = server.port;
  options.relistMs = 100;
  auto client = std::make_unique<UsbIpBackend>(options);
  client->SetListener(&seen);
  return client;
}

TEST(ScriptedUsbIp, BrokenListsGiveAClearError) {
  struct Case {
    const char* name;
    Bytes reply;
    const char* says;
  } cases[] = {
      {"garbage", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2'}, "not a USB/IP reply"},
      {"fewer interfaces than claimed", Devlist(3, 1), "ends inside the interfaces"},
      {"a device cut short",
       [] {
         Bytes b = Devlist(1, 1);
         b.resize(100);
         return b;
       }(),
       "ends inside device 1"},
      {"an absurd count",
       [] {
         Bytes b = OpHeader(0x0005, 0);
         Be32(b, 0x7FFFFFFF);
         return b;
       }(),
       "claims"},
      {"nothing at all", Bytes{}, "no reply"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.devlist = c.reply;
    server.Start();
    std::vector<usbip::ExportedDevice> listed;
    std::string error;
    EXPECT_FALSE(UsbIpBackend::List("127.0.0.1", server.port, 2000, listed, error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(listed.empty()) << c.name;
  }
}

struct Scripted : ::testing::Test {
  void Start(std::function<void(TcpSocket&)> urbs) {
    server.devlist = Devlist(1, 1);
    server.import = Import();
    server.urbs = std::move(urbs);
    server.Start();
    UsbIpOptions options;
    options.port = server.port;
    options.relistMs = 100;
    options.unlinkLimitMs = 300;
    backend = std::make_unique<UsbIpBackend>(options);
    backend->SetListener(&recorder);
    device = recorder.Arrival(1);
    ASSERT_TRUE(device);
  }
  void TearDown() override {
    if (backend) backend->SetListener(nullptr);
    device.reset();
    backend.reset();
  }
  ScriptedServer server;
  Recorder recorder;
  std::unique_ptr<UsbIpBackend> backend;
  std::shared_ptr<BackendDevice> device;
};

TEST_F(Scripted, RepliesThatCannotBeTrustedEndTheTransferAndTheDevice) {
  struct Case {
    const char* name;
    std::function<void(TcpSocket& fd, uint32_t seqnum)> reply;
    TransferStatus expected;
  } cases[] = {
      {"more bytes than asked",
       [](TcpSocket& fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, 0, 4096, 0, Bytes(4096, 1))); },
       TransferStatus::kFailed},
      {"isochronous packets",
       [](TcpSocket& fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, 0, 4, 3, Bytes(4, 1))); },
       TransferStatus::kFailed},
      {"closed in the middle",
       [](TcpSocket& fd, uint32_t s) {
         Bytes b = RetSubmit(s, 0, 64, 0, Bytes(64, 1));
         b.resize(60);
         ScriptedServer::Send(fd, b);
       },
       TransferStatus::kNoDevice},
      {"the device vanished", [](TcpSocket& fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, -19, 0, 0)); },
       TransferStatus::kNoDevice},
      {"a reply to nothing", [](TcpSocket& fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s + 77, 0, 0, 0)); },
       TransferStatus::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer local;
    local.devlist = Devlist(1, 1);
    local.import = Import();
    local.urbs = [&c](TcpSocket& fd) {
      if (const uint32_t s = ReadSubmit(fd); s != 0) c.reply(fd, s);
    };
    local.Start();
    Recorder seen;
    const std::unique_ptr<UsbIpBackend> client = ClientOf(local, seen);
    std::shared_ptr<BackendDevice> d = seen.Arrival(1);
    ASSERT_TRUE(d);
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(BulkTransferSync(*d, 0x81, buffer.data(), 64, 2000).status, c.expected);
    EXPECT_TRUE(seen.WaitRemovals(1)) << "the device stays after a broken reply";
    client->SetListener(nullptr);
  }
}

TEST_F(Scripted, BothNonIsochronousPacketCountsAreAccepted) {
  Start([](TcpSocket& fd) {
    for (uint32_t packets : {0u, 0xFFFFFFFFu}) {
      const uint32_t s = ReadSubmit(fd);
      if (s == 0) return;
      ScriptedServer::Send(fd, RetSubmit(s, 0, 3, packets, Bytes{1, 2, 3}));
    }
    uint8_t more[48];
    ScriptedServer::Recv(fd, more, 48);
  });
  for (int i = 0; i < 2; ++i) {
    Bytes buffer(64);
    const TransferResult r = BulkTransferSync(*device, 0x81, buffer.data(), 64, 2000);
    EXPECT_EQ(r.status, TransferStatus::kCompleted) << i;
    EXPECT_EQ(r.length, 3u) << i;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{1, 2, 3}));
  }
}

// A server reads the direction of a transfer from its transfer_flags too
// (USBIP_DIR_IN is 0x200 there): without it an IN submit is taken for OUT.
// Answers that come in one piece (a server that writes several at once) are
// each taken: small ones from what one receive brought (the socket has
// nothing more once the first is taken), a large one's data partly from
// there and the rest from the connection.
TEST_F(Scripted, AnswersThatComeTogetherAreEachTaken) {
  constexpr uint32_t kSizes[] = {10, 3000, 64, 20000, 100};
  constexpr size_t kFirstWrite = 3;  // answers in the server's first write
  // The second write comes once the first write's transfers have ended: the
  // client must take them from what it already holds.
  auto taken = std::make_shared<std::promise<void>>();
  std::shared_future<void> firstTaken = taken->get_future().share();
  Start([&kSizes, firstTaken](TcpSocket& fd) {
    Bytes answers[2];
    for (size_t n = 0; n < std::size(kSizes); ++n) {
      uint8_t h[48];
      if (!ScriptedServer::Recv(fd, h, 48)) return;
      Bytes data(kSizes[n]);
      for (uint32_t i = 0; i < kSizes[n]; ++i) data[i] = static_cast<uint8_t>(i * 7 + kSizes[n]);
      const Bytes answer = RetSubmit(Be32At(h + 4), 0, kSizes[n], 0, data);
      Bytes& into = answers[n < kFirstWrite ? 0 : 1];
      into.insert(into.end(), answer.begin(), answer.end());
    }
    ScriptedServer::Send(fd, answers[0]);
    firstTaken.wait_for(std::chrono::seconds(10));
    ScriptedServer::Send(fd, answers[1]);
    uint8_t more[48];
    ScriptedServer::Recv(fd, more, 48);
  });
  struct Read {
    Bytes buffer;
    std::promise<TransferResult> ended;
  };
  // Each buffer lives as long as its transfer's callback: a failed check
  // that leaves transfers under way frees nothing the backend still fills.
  std::vector<std::shared_ptr<Read>> reads;
  std::vector<std::shared_ptr<PendingTransfer>> transfers;
  {
    // Nobody here waits as a helper: the reader thread takes the answers.
    const NotWaitedHere plainWait;
    for (const uint32_t size : kSizes) {
      auto r = std::make_shared<Read>();
      r->buffer.assign(size, 0);
      reads.push_back(r);
      transfers.push_back(device->SubmitBulk(0x81, r->buffer.data(), size, 0,
                                             [r](const TransferResult& result) { r->ended.set_value(result); }));
    }
  }
  for (size_t n = 0; n < reads.size(); ++n) {
    SCOPED_TRACE(kSizes[n]);
    std::future<TransferResult> ended = reads[n]->ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const TransferResult result = ended.get();
    EXPECT_EQ(result.status, TransferStatus::kCompleted);
    ASSERT_EQ(result.length, kSizes[n]);
    for (uint32_t i = 0; i < kSizes[n]; ++i) {
      ASSERT_EQ(reads[n]->buffer[i], static_cast<uint8_t>(i * 7 + kSizes[n])) << "byte " << i;
    }
    if (n + 1 == kFirstWrite) taken->set_value();
  }
}

TEST_F(Scripted, InSubmitsCarryTheDirectionFlagAndOutSubmitsDoNot) {
  // Each submit's direction field and transfer_flags, in order.
  auto seen = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
  auto mutex = std::make_shared<std::mutex>();
  Start([seen, mutex](TcpSocket& fd) {
    for (int i = 0; i < 3; ++i) {
      uint8_t h[48];
      if (!ScriptedServer::Recv(fd, h, 48)) return;
      const auto be32 = [&h](int at) {
        return static_cast<uint32_t>(h[at] << 24 | h[at + 1] << 16 | h[at + 2] << 8 | h[at + 3]);
      };
      const uint32_t seqnum = be32(4), direction = be32(12), flags = be32(20), length = be32(24);
      {
        std::lock_guard lock(*mutex);
        seen->emplace_back(direction, flags);
      }
      if (direction == 0) {
        Bytes out(length);
        if (length != 0 && !ScriptedServer::Recv(fd, out.data(), length)) return;
        ScriptedServer::Send(fd, RetSubmit(seqnum, 0, length, 0));
      } else {
        ScriptedServer::Send(fd, RetSubmit(seqnum, 0, 2, 0, Bytes{0x12, 0x01}));
      }
    }
    uint8_t more[48];
    ScriptedServer::Recv(fd, more, 48);
  });
  Bytes in(64);
  ASSERT_EQ(BulkTransferSync(*device, 0x81, in.data(), 64, 2000).status, TransferStatus::kCompleted);
  Bytes out(4, 0x33);
  ASSERT_EQ(BulkTransferSync(*device, 0x01, out.data(), 4, 2000).status, TransferStatus::kCompleted);
  Bytes descriptor(18);
  ASSERT_EQ(ControlTransferSync(*device, SetupPacket{0x80, 6, 0x0100, 0, 18}, descriptor.data(), 2000).status,
            TransferStatus::kCompleted);
  std::lock_guard lock(*mutex);
  ASSERT_EQ(seen->size(), 3u);
  const uint32_t kDirIn = 0x200;
  EXPECT_EQ((*seen)[0].first, 1u);
  EXPECT_EQ((*seen)[0].second & kDirIn, kDirIn) << "bulk IN";
  EXPECT_EQ((*seen)[1].first, 0u);
  EXPECT_EQ((*seen)[1].second & kDirIn, 0u) << "bulk OUT";
  EXPECT_EQ((*seen)[2].first, 1u);
  EXPECT_EQ((*seen)[2].second & kDirIn, kDirIn) << "control IN";
}

TEST_F(Scripted, ServerThatNeverConfirmsAnUnlinkStillEndsTheTransfer) {
  Start([](TcpSocket& fd) {
    // Takes the submit and the unlink, answers neither; then answers the
    // submit late, which the client reads and drops.
    const uint32_t s = ReadSubmit(fd);
    uint8_t unlink[48];
    if (s == 0 || !ScriptedServer::Recv(fd, unlink, 48)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ScriptedServer::Send(fd, RetSubmit(s, 0, 64, 0, Bytes(64, 9)));
    const uint32_t next = ReadSubmit(fd);
    if (next != 0) ScriptedServer::Send(fd, RetSubmit(next, 0, 2, 0, Bytes{7, 7}));
    ScriptedServer::Recv(fd, unlink, 48);
  });
  Bytes first(64, 0);
  EXPECT_EQ(BulkTransferSync(*device, 0x81, first.data(), 64, 100).status, TransferStatus::kTimedOut);
  EXPECT_EQ(first, Bytes(64, 0)) << "a late answer went into a buffer that was returned";
  Bytes second(64, 0);
  const TransferResult r = BulkTransferSync(*device, 0x81, second.data(), 64, 3000);
  EXPECT_EQ(r.status, TransferStatus::kCompleted);
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(second[0], 7);
}

// A server that takes the connection and then never answers holds neither
// the watcher nor the backend's end: the list and the import wait up to
// their limit (here far beyond the test's own), and the end cuts them short.
// An OUT transfer's bytes go to the socket from the caller's buffer: its end
// (and with it the buffer's return to its owner, who frees it at once) must
// wait until they are all written, even when the server answers first or the
// connection is lost part-way.
TEST(ScriptedUsbIp, OutTransferEndsOnlyOnceItsBytesAreWritten) {
  constexpr uint32_t kLength = 8u << 20;  // more than the sockets hold
  struct Case {
    const char* name;
    bool answerFirst;  // else the connection is lost inside the bytes
    TransferStatus expected;
  } cases[] = {
      {"an answer before the bytes", true, TransferStatus::kCompleted},
      {"the connection lost inside the bytes", false, TransferStatus::kNoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the server received of the bytes: how many, and how many were
    // not the caller's.
    auto received = std::make_shared<std::atomic<int64_t>>(-1);
    auto wrong = std::make_shared<std::atomic<int64_t>>(0);
    ScriptedServer server;
    server.devlist = Devlist(1, 1);
    server.import = Import();
    server.urbs = [&c, received, wrong](TcpSocket& socket) {
      uint8_t h[48];
      if (!ScriptedServer::Recv(socket, h, 48)) return;
      Bytes bytes(c.answerFirst ? kLength : 1000);
      if (c.answerFirst) {
        ScriptedServer::Send(socket, RetSubmit(Be32At(h + 4), 0, kLength, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (!ScriptedServer::Recv(socket, bytes.data(), bytes.size())) return;
      *wrong = std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xAB; });
      *received = static_cast<int64_t>(bytes.size());
      if (c.answerFirst) {
        ScriptedServer::UntilTheClientGoes(socket);
      } else {
        socket.Shutdown();
      }
    };
    server.Start();
    Recorder seen;
    const std::unique_ptr<UsbIpBackend> client = ClientOf(server, seen);
    std::shared_ptr<BackendDevice> d = seen.Arrival(1);
    ASSERT_TRUE(d);
    // The owner takes its buffer back at the end: wipes it and frees it.
    auto* buffer = new Bytes(kLength, 0xAB);
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<TransferResult> result;
    const std::shared_ptr<PendingTransfer> pending =
        d->SubmitBulk(0x02, buffer->data(), kLength, 0, [&](const TransferResult& r) {
          std::fill(buffer->begin(), buffer->end(), uint8_t{0});
          delete buffer;
          std::lock_guard lock(mutex);
          result = r;
          ended.notify_all();
        });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(10), [&] { return result.has_value(); }));
      EXPECT_EQ(result->status, c.expected);
    }
    if (c.answerFirst) {
      for (int i = 0; i < 200 && *received < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(*received, int64_t{kLength});
      EXPECT_EQ(*wrong, 0) << "bytes were sent from a buffer already given back";
    }
    client->SetListener(nullptr);
  }
}

TEST(ScriptedUsbIp, EndingTheBackendCutsAListOrImportThatGetsNoAnswer) {
  for (const bool listAnswered : {false, true}) {
    SCOPED_TRACE(listAnswered ? "import" : "list");
    ScriptedServer server;
    server.silentList = !listAnswered;
    server.silentImport = listAnswered;
    server.devlist = Devlist(1, 1);
    server.Start();
    UsbIpOptions options;
    options.port = server.port;
    options.ioLimitMs = 600000;
    Recorder seen;
    auto client = std::make_unique<UsbIpBackend>(options);
    client->SetListener(&seen);
    const int requests = listAnswered ? 2 : 1;
    for (int i = 0; i < 1000 && server.requests < requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.requests, requests) << "the client did not ask";
    client->SetListener(nullptr);
    client.reset();
    EXPECT_EQ(seen.Arrivals(), 0u);
  }
}

}  // namespace
}  // namespace tarnoset::usb::test
