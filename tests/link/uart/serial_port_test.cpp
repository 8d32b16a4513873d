// SerialPort and OpenPort over real pseudo-terminals. The rules that need
// no device are in serial_port_rules_test.cpp.

#include "link/uart/serial_port.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>
#include <atomic>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "common/tick.h"
#include "link/uart/pty_pair.h"
#include "link/uart/uart_boot.h"
#include "support/blocked_thread.h"

namespace tarnoset::test {
namespace {

class OpenPortTest : public ::testing::Test {
 protected:
  int32_t Open(SerialPort& port, const std::string& name) {
    return OpenPort(port, name, [this](const std::string& text) { statuses_.push_back(text); });
  }
  std::vector<std::string> statuses_;
};

TEST_F(OpenPortTest, APortHeldByAnotherIsRefused) {
  PtyPair pty;
  SerialPort first;
  ASSERT_EQ(Open(first, pty.Path()), 0);
  // The same object is refused and later opened, which also shows that a failed open leaves it
  // usable.
  SerialPort second;
  EXPECT_EQ(Open(second, pty.Path()), -3001);
  first.CloseDevice();
  EXPECT_EQ(Open(second, pty.Path()), 0);  // free again once closed
}

TEST_F(OpenPortTest, OpensRawAt115200WithLargeQueues) {
  PtyPair pty;
  SerialPort port;
  ASSERT_EQ(Open(port, pty.Path()), 0);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_EQ(port.InputQueueSize(), kRunQueueBytes);
  EXPECT_EQ(port.Line().parity, kEvenParity);  // asked for; a pty refuses it
  termios t{};
  // Settings belong to the terminal, not to a descriptor, so the pair's own slave descriptor shows
  // what the port has set.
  ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // With these flags and the two below off, bytes such as 0x03, 0x0D, 0x11 and 0x13 arrive as
  // plain data instead of acting as control characters.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
}

TEST(SerialPortTest, SetLineOnClosedAndOpenPort) {
  SerialPort closed;
  EXPECT_EQ(closed.SetLine(921600, 8, kNoParity, kOneStopBit), -2);
  PtyPair pty;
  SerialPort port;
  ASSERT_EQ(OpenPort(port, pty.Path(), nullptr), 0);
  EXPECT_EQ(port.SetLine(921600, 8, kNoParity, kOneStopBit), 1);
  termios t{};
  tcgetattr(pty.Slave(), &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
  EXPECT_EQ(port.SetLine(12345, 8, kNoParity, kOneStopBit), 1);  // refused speed: still 1
}

class OpenSerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OpenPort(port_, pty_.Path(), nullptr), 0);
    port_.SetStopFd(stop_.Fd());
  }
  // Declared before port_, so the port is destroyed while the terminal still exists.
  PtyPair pty_;
  SerialPort port_;
  StopSignal stop_;
};

TEST_F(OpenSerialPortTest, WaitForByteConsumesUpToTheValue) {
  pty_.Write({0x11, 0x4F, 0x22});
  EXPECT_EQ(port_.WaitForByte(0x4F, 1000), 1);
  uint8_t rest = 0;
  EXPECT_EQ(port_.ReadQueued(&rest, 1), 1u);  // what follows the value stays queued
  EXPECT_EQ(rest, 0x22);

  pty_.Write({0x11});
  // A search that times out still discards the bytes it looked at, whereas ReadExact leaves a
  // short answer queued.
  EXPECT_EQ(port_.WaitForByte(0x4F, 100), 0);
  EXPECT_EQ(port_.QueuedBytes(), 0u);  // the 0x11 is gone
}

TEST_F(OpenSerialPortTest, ReadExactNeverReturnsPartOfTheCount) {
  std::vector<uint8_t> bytes(63);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  pty_.Write(bytes);
  std::vector<uint8_t> buffer(64, 0xEE);
  EXPECT_EQ(port_.ReadExact(buffer.data(), 64, 100), 0);
  EXPECT_EQ(port_.QueuedBytes(), 63u);
  // The fill value is still there, so the failed read did not touch the caller's buffer.
  EXPECT_EQ(buffer[0], 0xEE);
  pty_.Write({63});
  EXPECT_EQ(port_.ReadExact(buffer.data(), 64, 1000), 1);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(buffer[i], i);
}

TEST_F(OpenSerialPortTest, AnswerLargerThanTheKernelBufferArrivesWhole) {
  std::vector<uint8_t> record(4108 + 64);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 13);
  // The write can block once the terminal's buffer is full, so it needs its own thread while this
  // one reads.
  std::thread device([&] { pty_.Write(record); });
  std::vector<uint8_t> buffer(record.size());
  EXPECT_EQ(port_.ReadExact(buffer.data(), buffer.size(), 3000), 1);
  device.join();
  EXPECT_EQ(buffer, record);
}

TEST_F(OpenSerialPortTest, PurgeDropsWhatWasQueued) {
  pty_.Write({1, 2, 3});
  // Makes sure the bytes have arrived; otherwise the purge could run before there is anything to
  // drop.
  ASSERT_TRUE(port_.WaitForInput(1000));
  port_.PurgeInput();
  EXPECT_EQ(port_.QueuedBytes(), 0u);
}

TEST_F(OpenSerialPortTest, WritesAndImmediateCharacterReachTheDevice) {
  std::vector<uint8_t> chunk(70000);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i >> 3);
  port_.SetLine(921600, 8, kNoParity, kOneStopBit);
  std::vector<uint8_t> received;
  // Reads alongside the write, since 70000 bytes do not fit in the terminal's buffers. The extra
  // byte is the 'D', which must come last.
  std::thread device([&] { received = pty_.Read(chunk.size() + 1); });
  EXPECT_TRUE(port_.SerialWrite(chunk.data(), chunk.size(), 5000));
  port_.SendImmediate('D');
  device.join();
  // Must stop the test on a mismatch: end() - 1 and back() below need a non-empty vector.
  ASSERT_EQ(received.size(), chunk.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.end() - 1), chunk);
  EXPECT_EQ(received.back(), 'D');
}

// A stop ends every wait at once, whatever its limit.
TEST_F(OpenSerialPortTest, StopEndsEveryWait) {
  struct Case {
    std::string name;
    std::function<bool(SerialPort&)> wait;  // true when the wait reported success
  };
  uint8_t buffer[64];
  const std::vector<Case> cases = {
      {"WaitForByte", [](SerialPort& p) { return p.WaitForByte(0x4F, 600000) == 1; }},
      {"ReadExact", [&](SerialPort& p) { return p.ReadExact(buffer, 64, 600000) == 1; }},
      {"WaitForInput", [](SerialPort& p) { return p.WaitForInput(UINT32_MAX); }},
  };
  for (const Case& c : cases) {
    // A stop left over from the previous case would end this wait before it blocks.
    stop_.Reset();
    // The wait runs on this thread, so its id is taken here and not inside the stopper.
    const pid_t waiter = test::CurrentThreadId();
    std::atomic<bool> stopSent{false};
    bool blocked = false;
    std::thread stopper([&] {
      blocked = test::WaitUntilBlockedInPoll(waiter, 10000);
      // Set before the request, so a wait ended by the stop always finds it true. The plain bool
      // above is read only after the join.
      stopSent = true;
      stop_.Request();
    });
    EXPECT_FALSE(c.wait(port_)) << c.name;
    // Checked before the join, because afterwards the flag would be true even if the wait had
    // ended early.
    EXPECT_TRUE(stopSent) << c.name << ": the wait ended before the stop";
    stopper.join();
    EXPECT_TRUE(blocked) << c.name << ": the wait never blocked";
  }
  // Queued bytes survive a stopped wait.
  stop_.Reset();
  pty_.Write({9, 9});
  ASSERT_TRUE(port_.WaitForInput(1000));
  stop_.Request();
  // Two bytes cannot satisfy a read of three, and the stop already requested ends it without
  // waiting out the 600 s.
  EXPECT_EQ(port_.ReadExact(buffer, 3, 600000), 0);
  EXPECT_EQ(port_.QueuedBytes(), 2u);
}

// With the master closed no byte can come, so both waits must return 0 and the port must report
// the line as gone.
TEST_F(OpenSerialPortTest, AVanishedDeviceEndsWaitsAtTheirLimit) {
  pty_.CloseMaster();
  EXPECT_EQ(port_.WaitForByte(0x4F, 200), 0);
  uint8_t buffer[4];
  EXPECT_EQ(port_.ReadExact(buffer, 4, 200), 0);
  EXPECT_TRUE(port_.LineGone());
}

// What an unplugged USB adapter does to its terminal: poll() reports the
// hang-up together with input ready, and every read gives nothing. The port
// must see the device as gone instead of spinning on it until the limit.
TEST_F(OpenSerialPortTest, AHungUpTerminalIsSeenAsGone) {
  if (ioctl(pty_.Slave(), TIOCVHANGUP) != 0) GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
  EXPECT_EQ(port_.WaitForByte(0x4F, 200), 0);
  EXPECT_TRUE(port_.LineGone());
  uint8_t buffer[4];
  EXPECT_EQ(port_.ReadExact(buffer, 4, 100), 0);
  EXPECT_FALSE(port_.SerialWrite(buffer, sizeof buffer));
  // Reopened, the port starts afresh.
  port_.CloseDevice();
  // The first terminal stays hung up, so a fresh one is needed to show that the gone state does
  // not outlast CloseDevice and a new open.
  PtyPair other;
  ASSERT_EQ(OpenPort(port_, other.Path(), nullptr), 0);
  EXPECT_FALSE(port_.LineGone());
}

}  // namespace
}  // namespace tarnoset::test
