// How SerialPort's waits behave against a far end that delivers like a real
// line: bytes no faster than the bit rate, in small groups as USB adapters
// hand them over. This binary is linked with read() and ioctl() wrapped, so
// the tests see the port's own system calls on the real pseudo-terminal:
// how often it read the device, and how often it asked for line-error
// counters (answered here for the "adapter that keeps counters" cases,
// since a pseudo-terminal keeps none).

#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "link/uart/pty_pair.h"
#include "link/uart/serial_port.h"
#include "link/uart/serial_target_link.h"
#include "link/uart/uart_boot.h"

namespace {

std::atomic<dev_t> gWatchedDevice{0};
std::atomic<int> gDeviceReads{0};
std::atomic<int> gCounterQueries{0};
// When set, TIOCGICOUNT succeeds with this many framing errors.
std::atomic<bool> gOfferCounters{false};
std::atomic<int> gFramingErrors{0};

bool OnWatchedDevice(int fd) {
  struct stat st {};
  const dev_t watched = gWatchedDevice.load();
  return watched != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == watched;
}

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void* buffer, size_t n);
int __real_ioctl(int fd, unsigned long request, ...);

ssize_t __wrap_read(int fd, void* buffer, size_t n) {
  if (OnWatchedDevice(fd)) ++gDeviceReads;
  return __real_read(fd, buffer, n);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCGICOUNT && OnWatchedDevice(fd)) {
    ++gCounterQueries;
    if (gOfferCounters) {
      auto* counts = static_cast<serial_icounter_struct*>(argument);
      *counts = serial_icounter_struct{};
      counts->frame = gFramingErrors;
      return 0;
    }
  }
  return __real_ioctl(fd, request, argument);
}
}

namespace tarnoset::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSpeed = 115200;
constexpr int64_t kByteNanos = 1000000000LL * 10 / kSpeed;  // 8N1

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntil(int64_t when) {
  const timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The far end of a line at kSpeed 8N1: each group of `group` bytes leaves
// once its last byte has crossed the wire (never earlier), and the wire may
// pause for `pauseMs` after `pauseAfter` bytes (a handset busy reading its
// flash). Returns when the last byte has left.
void DeliverLikeALine(const PtyPair& pty, const Bytes& bytes, size_t group, size_t pauseAfter = 0, int pauseMs = 0) {
  int64_t wire = Now();
  for (size_t sent = 0; sent < bytes.size();) {
    if (pauseMs > 0 && sent == pauseAfter) wire += int64_t{pauseMs} * 1000000;
    size_t n = std::min(group, bytes.size() - sent);
    if (pauseMs > 0 && sent < pauseAfter) n = std::min(n, pauseAfter - sent);
    wire += static_cast<int64_t>(n) * kByteNanos;
    SleepUntil(wire);
    pty.Write(Bytes(bytes.begin() + static_cast<long>(sent), bytes.begin() + static_cast<long>(sent + n)));
    sent += n;
  }
}

// True once the thread `tid` of this process is blocked in the system call
// `number` (within 5 s).
bool BlockedIn(const std::atomic<pid_t>& tid, long number) {
  const int64_t end = Now() + 5000 * 1000000LL;
  while (Now() < end) {
    if (tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long current = -1;
      if (in >> current && current == number) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

class LinePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(stat(pty_.Path().c_str(), &st), 0);
    gWatchedDevice = st.st_rdev;
    gDeviceReads = 0;
    gCounterQueries = 0;
    gFramingErrors = 0;
  }
  void TearDown() override {
    gWatchedDevice = 0;
    gOfferCounters = false;
  }
  void Open() {
    ASSERT_EQ(OpenPort(port_, pty_.Path(), nullptr), 0);
    ASSERT_EQ(port_.SetLine(kSpeed, 8, kNoParity, kOneStopBit), 1);
    port_.SetStopFd(stop_.Fd());
  }
  PtyPair pty_;
  SerialPort port_;
  StopSignal stop_;
};

// A long answer over a line that hands over a few bytes at a time: the wait
// ends with the last byte (before a byte the far end sends 100 ms later)
// without waking for every group on the way. An answer taken in pieces (the
// units of a block) ends its last piece the same way.
TEST_F(LinePortTest, ALongWaitEndsWithItsLastByteWithoutWakingPerGroup) {
  struct Case {
    const char* name;
    size_t group;
    size_t pauseAfter;
    int pauseMs;
    size_t pieces;  // the answer read in this many waits
  };
  const Case cases[] = {
      {"3 bytes a time", 3, 0, 0, 1},
      {"64 bytes a time", 64, 0, 0, 1},
      {"3 bytes a time, the far end pausing 300 ms midway", 3, 2000, 300, 1},
      {"3 bytes a time, taken in 8 pieces", 3, 0, 0, 8},
      {"3 bytes a time, taken in 8 pieces, a pause in the fourth", 3, 1700, 300, 8},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes answer = Pattern(4000, static_cast<uint8_t>(c.group + c.pieces));  // 347 ms on the line
    gDeviceReads = 0;
    std::thread far([&] {
      DeliverLikeALine(pty_, answer, c.group, c.pauseAfter, c.pauseMs);
      SleepUntil(Now() + 100 * 1000000LL);
      pty_.Write({0xEE});  // the later write
    });
    Bytes got(answer.size());
    const size_t piece = answer.size() / c.pieces;
    for (size_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(port_.ReadExact(got.data() + i * piece, piece, 5000), 1) << "piece " << i;
    }
    const size_t queuedAtReturn = port_.QueuedBytes();
    const int reads = gDeviceReads;
    far.join();
    EXPECT_EQ(got, answer);
    EXPECT_EQ(queuedAtReturn, 0u) << "the wait returned only after the far end's later byte";
    // Waking on every arrival reads the device at least once per group
    // (over 1300 groups of 3); sleeping on the line's time, a handful of
    // times per stretch of the line.
    EXPECT_LT(reads, 60) << "the wait woke for the arriving groups";
    EXPECT_EQ(port_.WaitForByte(0xEE, 2000), 1);
  }
}

// A stop ends a wait that is sleeping on the line's time for bytes that
// would need minutes at 1200 bits/s.
TEST_F(LinePortTest, AStopEndsALongBatchedWaitAtOnce) {
  Open();
  ASSERT_EQ(port_.SetLine(1200, 8, kNoParity, kOneStopBit), 1);
  pty_.Write(Pattern(100, 3));
  ASSERT_TRUE(port_.WaitForInput(2000));
  std::promise<int32_t> result;
  std::future<int32_t> done = result.get_future();
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    Bytes buffer(60000);
    result.set_value(port_.ReadExact(buffer.data(), buffer.size(), 20000));
  });
  ASSERT_TRUE(BlockedIn(waiterTid, SYS_ppoll)) << "the wait never went to sleep";
  stop_.Request();
  const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "a stop did not end the wait (it ran on towards its 20 s limit)";
  waiter.join();
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(port_.QueuedBytes(), 100u);  // what arrived stays queued
}

// A far end with no line behind it (a pseudo-terminal, an emulator that
// is not paced) answers at once; sleeping for the nominal line time of a
// long answer would only add delay.
TEST_F(LinePortTest, AFarEndFasterThanItsLineIsNotWaitedForOnLineTime) {
  Open();
  const Bytes command = Pattern(64, 9);
  const Bytes answer = Pattern(20000, 5);  // 1.7 s at 115200
  std::thread far([&] {
    if (pty_.Read(command.size()).size() != command.size()) return;
    pty_.Write(answer);
    SleepUntil(Now() + 300 * 1000000LL);
    pty_.Write({0xEE});
  });
  ASSERT_TRUE(port_.SerialWrite(command.data(), command.size()));
  Bytes got(answer.size());
  EXPECT_EQ(port_.ReadExact(got.data(), got.size(), 5000), 1);
  const size_t queuedAtReturn = port_.QueuedBytes();
  far.join();
  EXPECT_EQ(got, answer);
  EXPECT_EQ(queuedAtReturn, 0u) << "the wait slept on the line's time for bytes that were already there";
}

// A far end that takes a long write into its buffer at once (a USB adapter,
// a pseudo-terminal with room) lets the write return long before the last
// byte is on the line; the answer to it comes only after that. The
// answer's limit counts from the last byte's departure, so a short limit
// after a long write at a low speed still finds the answer.
TEST_F(LinePortTest, AnAnswersLimitCountsFromTheLastByteOnTheLine) {
  struct Case {
    const char* name;
    bool frame;  // a 64-byte response frame, else the 'O' acknowledgement
  };
  Open();
  SerialTargetLink link(port_);
  for (const Case& c : {Case{"acknowledgement", false}, Case{"response frame", true}}) {
    SCOPED_TRACE(c.name);
    FrameBytes frame{};
    frame[0] = 0x55;
    const Bytes data = Pattern(8192, 3);  // 711 ms on the line at 115200 8N1
    const Bytes answer = c.frame ? Pattern(64, 1) : Bytes{0x4F};
    std::thread far([&] {
      const int64_t first = Now();
      if (pty_.Read(frame.size() + data.size()).size() != frame.size() + data.size()) return;
      // The loader answers once the data have crossed the line.
      SleepUntil(first + static_cast<int64_t>(frame.size() + data.size()) * kByteNanos + 50 * 1000000LL);
      pty_.Write(answer);
    });
    EXPECT_EQ(link.SendCommand(frame), kLinkDone);
    EXPECT_EQ(link.WriteData(data.data(), data.size()), kLinkDone);
    // 300 ms: shorter than the line time of the data, longer than what the
    // answer needs once they are across.
    if (c.frame) {
      Bytes got(answer.size());
      EXPECT_EQ(link.ReadExact(got.data(), got.size(), 300), kLinkDone);
      EXPECT_EQ(got, answer);
    } else {
      EXPECT_EQ(link.WaitForByte(0x4F, 300), kLinkDone);
    }
    far.join();
  }
}

// The line-error counters are asked for once per exchange, however many
// buffer fills its answer takes, and never again once the device refused
// them; errors counted meanwhile drop what came in before the next request.
TEST_F(LinePortTest, LineErrorCountersAreAskedOncePerExchange) {
  struct Case {
    const char* name;
    bool deviceKeepsCounters;
    int expectedQueries;  // at open, and then per exchange
  };
  constexpr int kExchanges = 3;
  for (const Case& c :
       {Case{"a device without counters", false, 1}, Case{"a device with counters", true, 1 + kExchanges}}) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    struct stat st {};
    ASSERT_EQ(stat(pty.Path().c_str(), &st), 0);
    gWatchedDevice = st.st_rdev;
    gOfferCounters = c.deviceKeepsCounters;
    gCounterQueries = 0;
    SerialPort port;
    ASSERT_EQ(OpenPort(port, pty.Path(), nullptr), 0);
    port.SetLine(kSpeed, 8, kNoParity, kOneStopBit);
    SerialTargetLink link(port);
    for (int i = 0; i < kExchanges; ++i) {
      // One exchange: a frame, its data, and an answer taken in many fills.
      FrameBytes frame{};
      frame[0] = 0x55;
      const Bytes data = Pattern(3000, static_cast<uint8_t>(i));
      const Bytes answer = Pattern(3000, static_cast<uint8_t>(i + 1));
      std::thread far([&] {
        if (pty.Read(frame.size() + data.size()).size() != frame.size() + data.size()) return;
        DeliverLikeALine(pty, answer, 64);
      });
      EXPECT_EQ(link.SendCommand(frame), kLinkDone);
      EXPECT_EQ(link.WriteData(data.data(), data.size()), kLinkDone);
      Bytes got(answer.size());
      EXPECT_EQ(link.ReadExact(got.data(), got.size(), 5000), kLinkDone);
      far.join();
      EXPECT_EQ(got, answer);
    }
    EXPECT_EQ(gCounterQueries.load(), c.expectedQueries);
  }

  // Errors counted since the last look: the next request starts clean.
  PtyPair pty;
  struct stat st {};
  ASSERT_EQ(stat(pty.Path().c_str(), &st), 0);
  gWatchedDevice = st.st_rdev;
  gOfferCounters = true;
  SerialPort port;
  ASSERT_EQ(OpenPort(port, pty.Path(), nullptr), 0);
  pty.Write({0x4F, 0x4F});  // arrived damaged
  ASSERT_TRUE(port.WaitForInput(2000));
  gFramingErrors = 2;
  const uint8_t request = 'T';
  ASSERT_TRUE(port.SerialWrite(&request, 1));
  EXPECT_EQ(port.QueuedBytes(), 0u);
  EXPECT_EQ(port.WaitForByte(0x4F, 100), 0);
}

// Errors the counters showed once drop what came before the exchange that
// saw them, and only that: the next exchange, with no new errors, keeps
// what arrived before it.
TEST_F(LinePortTest, LineErrorsAreReportedToOneExchangeOnly) {
  gOfferCounters = true;
  Open();
  const uint8_t request = 'T';
  pty_.Write({0x11});  // arrived damaged
  ASSERT_TRUE(port_.WaitForInput(2000));
  gFramingErrors = 2;
  ASSERT_TRUE(port_.SerialWrite(&request, 1));
  EXPECT_EQ(port_.QueuedBytes(), 0u);
  for (int exchange = 0; exchange < 2; ++exchange) {
    SCOPED_TRACE(exchange);
    pty_.Write({0x4F});  // arrived whole
    ASSERT_TRUE(port_.WaitForInput(2000));
    ASSERT_TRUE(port_.SerialWrite(&request, 1));
    EXPECT_EQ(port_.WaitForByte(0x4F, 100), 1) << "the old errors dropped a good byte";
  }
}

// A device with nothing to give is not read: each look asks how much it
// holds first (a read of an empty terminal costs far more than the look).
TEST_F(LinePortTest, AnEmptyDeviceIsNotRead) {
  Open();
  gDeviceReads = 0;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(port_.QueuedBytes(), 0u);
  uint8_t buffer[8];
  EXPECT_EQ(port_.ReadQueued(buffer, sizeof buffer), 0u);
  EXPECT_EQ(port_.WaitForByte(0x4F, 30), 0);
  EXPECT_EQ(port_.ReadExact(buffer, sizeof buffer, 30), 0);
  EXPECT_EQ(gDeviceReads.load(), 0);
  pty_.Write({0x4F});
  EXPECT_EQ(port_.WaitForByte(0x4F, 2000), 1);
  EXPECT_GT(gDeviceReads.load(), 0);
}

// A long wait that already holds most of its bytes sleeps for the line
// time of the missing ones only: at 1200 bits/s the 10 missing of 510 take
// 83 ms, all 510 over 4 s. The wait ends with its last byte, long before a
// byte the far end sends 1.5 s later.
TEST_F(LinePortTest, ABatchedWaitSleepsForTheMissingBytesOnly) {
  Open();
  ASSERT_EQ(port_.SetLine(1200, 8, kNoParity, kOneStopBit), 1);
  const uint8_t request = 'R';
  ASSERT_TRUE(port_.SerialWrite(&request, 1));
  const Bytes answer = Pattern(510, 4);
  pty_.Write(Bytes(answer.begin(), answer.begin() + 500));
  const int64_t end = Now() + 2000 * 1000000LL;
  while (port_.QueuedBytes() < 500 && Now() < end) port_.WaitForInput(100);
  ASSERT_EQ(port_.QueuedBytes(), 500u);
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread far([&] {
    SleepUntil(Now() + 20 * 1000000LL);
    pty_.Write(Bytes(answer.begin() + 500, answer.end()));
    done.wait_for(std::chrono::milliseconds(1500));
    pty_.Write({0xEE});  // the later write
  });
  Bytes got(answer.size());
  EXPECT_EQ(port_.ReadExact(got.data(), got.size(), 10000), 1);
  const size_t queuedAtReturn = port_.QueuedBytes();
  returned.set_value();
  far.join();
  EXPECT_EQ(got, answer);
  EXPECT_EQ(queuedAtReturn, 0u) << "the wait slept for the line time of all its bytes";
}

TEST_F(LinePortTest, APseudoTerminalHasNoLowLatencyModeAndThatIsNoError) {
  Open();
  EXPECT_TRUE(port_.IsOpen());
  EXPECT_EQ(port_.LowLatencyMode(), SerialPort::LowLatency::kUnsupported);
  EXPECT_NE(port_.LatencyReport().find("low-latency mode not offered by the driver"), std::string::npos)
      << port_.LatencyReport();
  EXPECT_NE(port_.LatencyReport().find(pty_.Path()), std::string::npos);
}

}  // namespace
}  // namespace tarnoset::test
