// The serial boot against a ROM played on a real pseudo-terminal.

#include "link/uart/uart_boot.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>
#include <vector>

#include "common/resource.h"
#include "common/stop_signal.h"
#include "common/tick.h"
#include "link/uart/pty_pair.h"
#include "link/uart/scripted_handset.h"
#include "support/blocked_thread.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

class UartBootTest : public ::testing::Test {
 protected:
  void Open(const std::string& path) {
    ASSERT_EQ(OpenPort(port_, path, nullptr), 0);
    port_.SetStopFd(stop_.Fd());
  }
  SerialPort port_;
  StopSignal stop_;
};

TEST_F(UartBootTest, ConnectFindsTheAnnouncementAmongNoise) {
  // Noise at power-on, then 0x81 inside a group of other bytes.
  for (const std::vector<uint8_t>& noise :
       {std::vector<uint8_t>{0x00, 0xF0, 0x33, 0x81, 0x44}, std::vector<uint8_t>(30, 0x55)}) {
    PtyPair pty;
    Open(pty.Path());
    std::vector<uint8_t> answer;
    std::thread rom([&] {
      // The connect purges the line before it listens, so whatever came
      // before that is gone: the group goes out again until the 'D' answers.
      for (int k = 0; k < 300 && answer.empty(); ++k) {
        pty.Write(noise);
        if (noise.back() != 0x44) pty.Write({0x12, 0x81});
        answer = pty.Read(1, 100);
      }
      pty.Write({'D'});
    });
    EXPECT_EQ(ConnectBootRom(port_), 0);
    rom.join();
    EXPECT_EQ(answer, std::vector<uint8_t>{'D'});
    port_.CloseDevice();
  }
}

TEST_F(UartBootTest, ConnectWithoutEchoFails) {
  PtyPair pty;
  Open(pty.Path());
  std::thread rom([&] {
    // Announced until the 'D' comes (an announcement before the connect's
    // purge is lost), which is never echoed.
    for (int k = 0; k < 300; ++k) {
      pty.Write({0x81});
      if (!pty.Read(1, 100).empty()) break;
    }
  });
  EXPECT_EQ(ConnectBootRom(port_), 1);
  rom.join();
}

TEST_F(UartBootTest, ConnectEndsOnStop) {
  PtyPair pty;
  Open(pty.Path());
  const pid_t waiter = test::CurrentThreadId();
  std::atomic<bool> stopSent{false};
  bool blocked = false;
  std::thread stopper([&] {
    blocked = test::WaitUntilBlockedInPoll(waiter, 10000);
    stopSent = true;
    stop_.Request();
  });
  EXPECT_EQ(ConnectBootRom(port_), 1);
  EXPECT_TRUE(stopSent) << "the wait for the boot ROM ended before the stop";
  stopper.join();
  EXPECT_TRUE(blocked) << "the wait for the boot ROM never blocked";
  stop_.Reset();
  stop_.Request();  // already stopped before the call
  EXPECT_EQ(ConnectBootRom(port_), 1);
}

TEST_F(UartBootTest, PreparationSendsTheEightRequests) {
  ScriptedHandset handset;
  Open(handset.Path());
  ASSERT_EQ(ConnectBootRom(port_), 0);
  EXPECT_EQ(PrepareBootRom(port_), 0);
  std::vector<uint8_t> expected = {'T', 0xFF, 'P', 'Q', 'D'};
  expected.insert(expected.end(), 20, 0);
  const std::vector<uint8_t> tail = {'S',  0x48, 0x00, 0x10, 0xC2, 'G',  0x00, 'S',  0x00,
                                     0x00, 0x00, 0xBC, 'L',  0x00, 0x01, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(handset.RomBytes(), expected);
}

TEST_F(UartBootTest, PreparationReportsTheFirstUnansweredRequest) {
  struct Case {
    std::vector<uint8_t> answers;
    int32_t code;
  };
  // Answers of T, P and Q in turn; the first one missing decides.
  for (const Case& c : {Case{{}, 2001}, Case{{'O', 1, 2, 3, 4}, 2002}, Case{{'O', 1, 2, 3, 4, 5}, 2003}}) {
    PtyPair pty;
    Open(pty.Path());
    pty.Write(c.answers);
    EXPECT_EQ(PrepareBootRom(port_), c.code);
    port_.CloseDevice();
  }
}

TEST_F(UartBootTest, LoaderGoesOutInLoadsOf64Words) {
  ScriptedHandset handset;
  Open(handset.Path());
  ASSERT_EQ(ConnectBootRom(port_), 0);
  ASSERT_EQ(SendRamLoader(port_, ""), 0);
  std::vector<uint8_t> rom;
  // The handset takes the last request in its own time; the limit (30 s) is
  // for a handset that never does.
  for (int i = 0; i < 3000 && (rom.empty() || rom.back() != 'J'); ++i) {
    SleepMs(10);
    rom = handset.RomBytes();
  }
  // S 0, 50 loads of 256 bytes (count 63), one of 104 (count 25), S 0, J.
  std::vector<uint8_t> image;
  ASSERT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, ""), 0);
  ASSERT_EQ(image.size(), 12904u);
  size_t at = 0;
  EXPECT_EQ(std::vector<uint8_t>(rom.begin(), rom.begin() + 5), (std::vector<uint8_t>{'S', 0, 0, 0, 0}));
  at = 5;
  int loads = 0;
  while (at < rom.size() && rom[at] == 'L') {
    const size_t n = (rom[at + 1] + 1u) * 4;
    EXPECT_EQ(rom[at + 1], loads < 50 ? 63 : 25) << loads;
    at += 2 + n;
    ++loads;
  }
  EXPECT_EQ(loads, 51);
  EXPECT_EQ(std::vector<uint8_t>(rom.begin() + static_cast<std::ptrdiff_t>(at), rom.end()),
            (std::vector<uint8_t>{'S', 0, 0, 0, 0, 'J'}));
  EXPECT_EQ(handset.LoadedImage(), image);
}

TEST_F(UartBootTest, UnacknowledgedAddressOrLoad) {
  std::vector<uint8_t> image(1024, 0xAB);
  {
    PtyPair pty;
    Open(pty.Path());
    EXPECT_EQ(SendRamLoaderImage(port_, image), 2002);
    port_.CloseDevice();
  }
  {
    PtyPair pty;
    Open(pty.Path());
    pty.Write({'O', 'O'});  // the address and the first load only
    EXPECT_EQ(SendRamLoaderImage(port_, image), 2003);
  }
}

TEST(RamLoaderImageTest, BuiltInImagesAndOverrides) {
  std::vector<uint8_t> image;
  TempDir empty;
  ASSERT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, empty.path()), 0);
  EXPECT_EQ(image.size(), 12904u);
  ASSERT_EQ(LoadRamLoaderImage(kUsbLoaderId, image, empty.path()), 0);
  EXPECT_EQ(image.size(), 19360u);
  EXPECT_EQ(LoadRamLoaderImage(999, image, empty.path()), 1001);

  TempDir home;
  home.Write("RAMLOADER_152.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  ASSERT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, home.path()), 0);
  EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The override is the run's own: another folder, or none, has the built-in.
  ASSERT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, empty.path()), 0);
  EXPECT_EQ(image.size(), 12904u);
  ASSERT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, ""), 0);
  EXPECT_EQ(image.size(), 12904u);
  home.Write("RAMLOADER_152.bin", "");
  EXPECT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, home.path()), 1002);
  home.Write("RAMLOADER_152.bin", "12345");  // not whole words
  EXPECT_EQ(LoadRamLoaderImage(kSerialLoaderId, image, home.path()), 1003);
}

}  // namespace
}  // namespace tarnoset::test
