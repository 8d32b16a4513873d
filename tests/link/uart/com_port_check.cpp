// The serial port on a real COM port of Windows (under Wine, a COM port
// linked to a Linux pseudo-terminal). scripts/windows-serial-check plays
// the far end (tests/link/uart/com_far_end.py) and runs this program; the
// port is named by TARNOSET_COM_PORT (COM5 when unset).
//
// The far end answers four requests, each a letter and its arguments:
//   'T' speed:u32                  answers 'K' when the line is raw, 8 data
//                                  bits, no flow control, at that speed;
//                                  else 'F', a length byte and what differs
//   'E' n:u16 m:u16 bytes[n]       answers m bytes: the n bytes reversed,
//                                  each XOR 0x5A, then (i * 7 + n) & 0xFF
//   'S' delayMs:u16 n:u8           sends n bytes 0xC0, 0xC1, ... after delayMs
//   'X'                            closes the line (the pty goes); the next
//                                  open of the port finds a new one
// so the bytes that reach either side are checked one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "link/uart/serial_port.h"
#include "link/uart/uart_boot.h"
#include "platform/serial_device.h"

namespace tarnoset::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string PortName() {
  const char* name = std::getenv("TARNOSET_COM_PORT");
  return name != nullptr && *name != '\0' ? name : "COM5";
}

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes ExpectedAnswer(const Bytes& sent, size_t m) {
  Bytes answer;
  for (size_t i = sent.size(); i > 0 && answer.size() < m; --i) answer.push_back(sent[i - 1] ^ 0x5A);
  for (size_t i = answer.size(); i < m; ++i) answer.push_back(static_cast<uint8_t>(i * 7 + sent.size()));
  return answer;
}

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OpenPort(port_, PortName(), nullptr), 0) << PortName() << ": error " << port_.OpenError();
    port_.SetStop(stop_.Ready());
  }

  // What the far end says of the line as it sees it now.
  std::string FarEndLine(uint32_t speed) {
    Bytes request{'T'};
    Put16(request, speed & 0xFFFF);
    Put16(request, speed >> 16);
    EXPECT_TRUE(port_.SerialWrite(request.data(), request.size()));
    uint8_t verdict = 0;
    if (port_.ReadExact(&verdict, 1, 5000) != 1) return "no answer";
    if (verdict == 'K') return "ok";
    uint8_t length = 0;
    if (verdict != 'F' || port_.ReadExact(&length, 1, 2000) != 1) return "garbled answer";
    std::string why(length, '?');
    port_.ReadExact(reinterpret_cast<uint8_t*>(why.data()), length, 2000);
    return why;
  }

  void AskForBytes(uint16_t delayMs, uint8_t n) {
    Bytes request{'S'};
    Put16(request, delayMs);
    request.push_back(n);
    ASSERT_TRUE(port_.SerialWrite(request.data(), request.size()));
  }

  SerialPort port_;
  StopSignal stop_;
};

// The line as the far end's own terminal shows it, at each setting the run
// uses. A pseudo-terminal takes no parity, so at 8E1 the far end sees the
// rest of the line applied without it; a driver that refused the whole
// request for its parity would leave the speed behind.
TEST_F(ComPortTest, EachLineSettingReachesTheDevice) {
  struct Case {
    uint32_t speed;
    uint8_t parity;
  };
  for (const Case& c : {Case{115200, kEvenParity}, Case{115200, kNoParity}, Case{460800, kNoParity},
                        Case{921600, kNoParity}, Case{115200, kEvenParity}}) {
    SCOPED_TRACE(std::to_string(c.speed) + (c.parity == kEvenParity ? " 8E1" : " 8N1"));
    ASSERT_EQ(port_.SetLine(c.speed, 8, c.parity, kOneStopBit), 1);
    EXPECT_EQ(FarEndLine(c.speed), "ok");
  }
}

// Every byte value both ways, an answer larger than any driver buffer, and
// the immediate character, at the boot ROM's line and at the loader's.
TEST_F(ComPortTest, BytesCrossBothWaysUnchanged) {
  struct Case {
    uint32_t speed;
    uint8_t parity;
    size_t n;  // bytes sent
    size_t m;  // bytes answered
  };
  for (const Case& c : {Case{115200, kEvenParity, 256, 300}, Case{115200, kNoParity, 1024, 4108 + 64},
                        Case{921600, kNoParity, 4096, 16384}}) {
    SCOPED_TRACE(std::to_string(c.speed) + " sending " + std::to_string(c.n));
    ASSERT_EQ(port_.SetLine(c.speed, 8, c.parity, kOneStopBit), 1);
    Bytes payload(c.n);
    for (size_t i = 0; i < c.n; ++i) payload[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    Bytes request{'E'};
    Put16(request, static_cast<uint32_t>(c.n));
    Put16(request, static_cast<uint32_t>(c.m));
    ASSERT_TRUE(port_.SerialWrite(request.data(), request.size()));
    ASSERT_TRUE(port_.SerialWriteMore(payload.data(), payload.size()));
    Bytes answer(c.m);
    ASSERT_EQ(port_.ReadExact(answer.data(), answer.size(), 10000), 1);
    EXPECT_EQ(answer, ExpectedAnswer(payload, c.m));
    EXPECT_EQ(port_.QueuedBytes(), 0u);
  }
  // The character ahead of the output, as the boot ROM's 'D' goes.
  Bytes request{'E'};
  Put16(request, 1);
  Put16(request, 1);
  ASSERT_TRUE(port_.SerialWrite(request.data(), request.size()));
  port_.SendImmediate('D');
  uint8_t echo = 0;
  ASSERT_EQ(port_.ReadExact(&echo, 1, 5000), 1);
  EXPECT_EQ(echo, 'D' ^ 0x5A);
}

// A silent line ends each wait at its limit with nothing read, and leaves
// the port as it was: the bytes that come later are read as usual. (A
// driver's time-out taken for a failure would mark the line gone.)
TEST_F(ComPortTest, SilenceEndsWaitsAtTheirLimitWithNoBytes) {
  uint8_t buffer[64];
  EXPECT_EQ(port_.ReadExact(buffer, sizeof buffer, 300), 0);
  EXPECT_EQ(port_.WaitForByte(0x4F, 200), 0);
  EXPECT_FALSE(port_.WaitForInput(100));
  EXPECT_EQ(port_.QueuedBytes(), 0u);
  EXPECT_FALSE(port_.LineGone());
  AskForBytes(0, 3);
  ASSERT_EQ(port_.ReadExact(buffer, 3, 5000), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xC0, 0xC1, 0xC2}));
}

// A stop ends a read that is pending on the device, whatever its limit; the
// cancelled read loses nothing of what comes after.
TEST_F(ComPortTest, AStopEndsAPendingRead) {
  uint8_t buffer[64];
  struct Case {
    const char* name;
    bool (*wait)(SerialPort&, uint8_t*);
  };
  const Case cases[] = {
      {"ReadExact", [](SerialPort& p, uint8_t* b) { return p.ReadExact(b, 64, 600000) == 1; }},
      {"WaitForByte", [](SerialPort& p, uint8_t*) { return p.WaitForByte(0x4F, 600000) == 1; }},
      {"WaitForInput", [](SerialPort& p, uint8_t*) { return p.WaitForInput(600000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_.Reset();
    std::atomic<bool> stopSent{false};
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      // Long enough for the wait to be pending on the device; the result
      // does not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopSent = true;
      stop_.Request();
      // A wait the stop does not end would hold the program until the
      // check's time limit: say so and end it instead.
      for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!ended) {
        std::fprintf(stderr, "%s: the stop did not end the pending read\n", c.name);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
    EXPECT_FALSE(c.wait(port_, buffer));
    ended = true;
    EXPECT_TRUE(stopSent) << "the wait ended before the stop";
    stopper.join();
    stop_.Reset();
    EXPECT_FALSE(port_.LineGone());
    AskForBytes(0, 2);
    ASSERT_EQ(port_.ReadExact(buffer, 2, 5000), 1);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xC0, 0xC1}));
  }
  // Bytes asked for before a stop are there after it.
  AskForBytes(0, 4);
  ASSERT_TRUE(port_.WaitForInput(5000));
  stop_.Request();
  EXPECT_EQ(port_.ReadExact(buffer, 64, 600000), 0);
  stop_.Reset();
  ASSERT_EQ(port_.ReadExact(buffer, 4, 5000), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xC0, 0xC1, 0xC2, 0xC3}));
}

// Bytes that arrive while a read is pending end it at once, well inside
// its limit, and the ones behind them follow.
TEST_F(ComPortTest, BytesThatComeDuringAWaitEndIt) {
  AskForBytes(300, 5);
  uint8_t buffer[5];
  ASSERT_EQ(port_.ReadExact(buffer, 5, 600000), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0xC0, 0xC1, 0xC2, 0xC3, 0xC4}));
}

TEST_F(ComPortTest, ASecondOpenerIsRefusedUntilTheFirstCloses) {
  SerialPort second;
  std::vector<std::string> statuses;
  EXPECT_EQ(OpenPort(second, PortName(), [&](const std::string& text) { statuses.push_back(text); }), -3001);
  EXPECT_EQ(statuses, std::vector<std::string>{"Open COMPort Fail"});
  EXPECT_NE(second.OpenError(), 0);
  const std::string advice = platform::SerialOpenAdvice(second.DevicePath(), second.OpenError());
  EXPECT_NE(advice.find("Another program holds it"), std::string::npos) << advice;
  port_.CloseDevice();
  EXPECT_EQ(OpenPort(second, PortName(), nullptr), 0);
}

// A device that goes (an adapter unplugged) ends the waits at their limit
// and takes no more writes; the port then opens afresh.
TEST_F(ComPortTest, AVanishedDeviceEndsWaitsAtTheirLimit) {
  const uint8_t hangUp = 'X';
  ASSERT_TRUE(port_.SerialWrite(&hangUp, 1));
  EXPECT_EQ(port_.WaitForByte(0x4F, 1000), 0);
  uint8_t buffer[4];
  EXPECT_EQ(port_.ReadExact(buffer, 4, 300), 0);
  EXPECT_TRUE(port_.LineGone());
  port_.CloseDevice();
  ASSERT_EQ(OpenPort(port_, PortName(), nullptr), 0);
  EXPECT_FALSE(port_.LineGone());
  AskForBytes(0, 1);
  ASSERT_EQ(port_.ReadExact(buffer, 1, 5000), 1);
  EXPECT_EQ(buffer[0], 0xC0);
}

// The port search finds the port, and leaves it out while it is held.
TEST_F(ComPortTest, ThePortListOffersThePortWhileNobodyHoldsIt) {
  const std::vector<std::string> known = platform::SerialPortCandidates();
  EXPECT_NE(std::find(known.begin(), known.end(), PortName()), known.end()) << known.size() << " ports known";
  EXPECT_FALSE(platform::SerialPortOpens(PortName()));
  port_.CloseDevice();
  EXPECT_TRUE(platform::SerialPortOpens(PortName()));
}

}  // namespace
}  // namespace tarnoset::test
