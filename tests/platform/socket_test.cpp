/*
 * Runs a TCP socket and listener against each other over loopback. Pair opens both ends, and the
 * tests then send, receive and wait on them, with a second thread wherever one side has to block
 * while the other acts. Between them they pin down how a receive or a wait may end: with the
 * bytes, at its time limit, by a stop or wake-up, or because the connection is gone. The last test
 * covers connects that must fail and the error text they leave.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/stop_signal.h"

namespace tarnoset::platform {
namespace {

constexpr uint32_t kLimitMs = 10000;

// A connected pair over the loopback address: `client` made by Connect,
// `server` by the listener's Accept.
struct Pair {
  // Accept waits on a second thread while this one connects. The listener member is built before
  // this body runs, so its port is known by then, and the get() below makes sure the thread has
  // finished before the pair is used.
  Pair() {
    EXPECT_TRUE(listener.Listening());
    auto accepted = std::async(std::launch::async, [this] { return listener.Accept(kLimitMs); });
    std::string error;
    client = TcpSocket::Connect("127.0.0.1", listener.Port(), kLimitMs, kNoWaitable, error);
    EXPECT_TRUE(client.Valid()) << error;
    EXPECT_EQ(error, "");
    server = accepted.get();
    EXPECT_TRUE(server.Valid());
  }
  TcpListener listener;
  TcpSocket client;
  TcpSocket server;
};

TEST(TcpSocketTest, CarriesBytesBothWaysWholeAndInOrder) {
  Pair pair;
  // More than the system's socket buffers hold: the sender waits for the
  // reader in between.
  std::vector<uint8_t> big(3 << 20);
  // The bytes run 7, 8 and so on to 255, then wrap to 0, so a lost or doubled piece shifts the
  // pattern and the comparison below fails unless its length is a multiple of 256.
  std::iota(big.begin(), big.end(), uint8_t{7});
  const uint8_t head[5] = {1, 2, 3, 4, 5};
  // Sent from another thread because SendAll cannot finish until the server reads; calling it here
  // first would block the test for ever.
  auto sent =
      std::async(std::launch::async, [&] { return pair.client.SendAll(head, sizeof head, big.data(), big.size()); });
  std::vector<uint8_t> got(sizeof head + big.size());
  // The two receives need not match how the bytes were sent: 5 are taken first, then the remaining
  // 3145728.
  ASSERT_EQ(pair.server.ReceiveAll(got.data(), 5, kLimitMs), TcpSocket::Received::kDone);
  ASSERT_EQ(pair.server.ReceiveAll(got.data() + 5, big.size(), kLimitMs), TcpSocket::Received::kDone);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 5), std::vector<uint8_t>(head, head + 5));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 5));

  const uint8_t answer[3] = {0xA5, 0x00, 0xFF};
  ASSERT_TRUE(pair.server.SendAll(answer, sizeof answer));
  EXPECT_EQ(pair.client.WaitReadable(kNoWaitable, static_cast<int>(kLimitMs)), TcpSocket::Readiness::kReadable);
  uint8_t back[3] = {};
  ASSERT_EQ(pair.client.ReceiveAll(back, sizeof back, kLimitMs), TcpSocket::Received::kDone);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(answer, answer + 3));
}

TEST(TcpSocketTest, SilenceEndsAReceiveAtItsLimitAndAClosedPeerEndsItAtOnce) {
  Pair pair;
  uint8_t b[4];
  // Nothing was sent, so both waits run their full 50 ms. The connection must survive them, since
  // the bytes sent below still arrive on it.
  EXPECT_EQ(pair.client.ReceiveAll(b, sizeof b, 50), TcpSocket::Received::kTimedOut);
  EXPECT_EQ(pair.client.WaitReadable(kNoWaitable, 50), TcpSocket::Readiness::kTimedOut);
  // Half a reply, then the peer goes.
  const uint8_t half[2] = {9, 9};
  ASSERT_TRUE(pair.server.SendAll(half, sizeof half));
  pair.server.Close();
  EXPECT_EQ(pair.client.WaitReadable(kNoWaitable, static_cast<int>(kLimitMs)), TcpSocket::Readiness::kReadable);
  // Four bytes are wanted but only two come before the end. That is kEnded, not a timeout and not
  // a short success.
  EXPECT_EQ(pair.client.ReceiveAll(b, sizeof b, kLimitMs), TcpSocket::Received::kEnded);
}

// What ends a wait early, from another thread, while no byte comes.
TEST(TcpSocketTest, AStopOrAShutdownEndsAWaitingReceive) {
  struct Case {
    const char* what;
    bool shutdown;
    TcpSocket::Received expected;
  };
  for (const Case& c :
       {Case{"stop", false, TcpSocket::Received::kStopped}, Case{"shutdown", true, TcpSocket::Received::kEnded}}) {
    SCOPED_TRACE(c.what);
    // A new pair for each case, since a shutdown leaves the connection unusable.
    Pair pair;
    StopSignal stop;
    const Waitable stopWaitable = stop.Ready();
    uint8_t b[4];
    // The limit is far beyond the test's own: only the stop can end it.
    auto received =
        std::async(std::launch::async, [&] { return pair.client.ReceiveAll(b, sizeof b, 600000, stopWaitable); });
    // Gives the receive time to block. If it starts later the result is the same, because a
    // requested stop stays set and a shut-down socket stays ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.shutdown) {
      pair.client.Shutdown();
    } else {
      stop.Request();
    }
    EXPECT_EQ(received.get(), c.expected);
  }
}

TEST(TcpSocketTest, AWakeUpEndsAWaitForBytesButBytesWin) {
  Pair pair;
  StopSignal wake;
  const Waitable w = wake.Ready();
  // Requested before the wait begins, so the wait without limit below returns at once. It is never
  // reset and is therefore still pending at the last check.
  wake.Request();
  EXPECT_EQ(pair.client.WaitReadable(w, -1), TcpSocket::Readiness::kWoken);
  const uint8_t one = 1;
  ASSERT_TRUE(pair.server.SendAll(&one, 1));
  // Bytes waiting and a wake-up pending: the bytes are reported.
  for (int i = 0; i < 200 && pair.client.WaitReadable(kNoWaitable, 50) != TcpSocket::Readiness::kReadable; ++i) {
  }
  EXPECT_EQ(pair.client.WaitReadable(w, -1), TcpSocket::Readiness::kReadable);
}

TEST(TcpSocketTest, ConnectingWhereNobodyListensFailsWithWhatAndWhere) {
  uint16_t port;
  {
    // Listening and then closing yields a port number that was free a moment ago and that nobody
    // listens on now.
    TcpListener gone;
    ASSERT_TRUE(gone.Listening());
    port = gone.Port();
  }
  std::string error;
  TcpSocket s = TcpSocket::Connect("127.0.0.1", port, kLimitMs, kNoWaitable, error);
  EXPECT_FALSE(s.Valid());
  // Only the part up to the colon is compared, because the reason after it comes from the system
  // and varies.
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << error;
  const uint8_t b = 0;
  EXPECT_FALSE(s.SendAll(&b, 1));

  // The .invalid top-level domain is reserved and never resolves, so this fails with or without a
  // network.
  s = TcpSocket::Connect("no-such-host.invalid", 3240, kLimitMs, kNoWaitable, error);
  EXPECT_FALSE(s.Valid());
  EXPECT_EQ(error.rfind("cannot resolve no-such-host.invalid: ", 0), 0u) << error;
}

}  // namespace
}  // namespace tarnoset::platform
