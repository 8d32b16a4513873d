// The serial port's rules that need no device: port names and their range,
// names that cannot be opened, and the time limits of writes and answers.
// Built for Linux and for Windows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/uart/serial_port.h"
#include "link/uart/uart_boot.h"
#include "platform/serial_device.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

TEST(PortNameTest, ComNamesMapToTheSystemsPortAndKeepTheirRange) {
#ifdef _WIN32
  auto device = [](const std::string& n) { return "\\\\.\\COM" + n; };
#else
  auto device = [](const std::string& n) { return "/dev/ttyS" + std::to_string(std::stoi(n) - 1); };
#endif
  struct Case {
    std::string name;
    bool ok;
    std::string path;
    uint32_t number;
  };
  for (const Case& c : {Case{"COM1", true, device("1"), 1}, Case{"COM1024", true, device("1024"), 1024},
                        Case{"com3", true, device("3"), 3}, Case{"Com10", true, device("10"), 10},
                        Case{"COM0", false, "", 0}, Case{"COM1025", false, "", 0}, Case{"COM", false, "", 0},
                        Case{"COMx", false, "", 0}, Case{"com0", false, "", 0}, Case{"", false, "", 0},
                        Case{"/dev/pts/7", true, "/dev/pts/7", 0}, Case{"\\\\.\\COM7", true, "\\\\.\\COM7", 0}}) {
    std::string path;
    uint32_t number = 99;
    EXPECT_EQ(PortDevicePath(c.name, path, number), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.name;
      EXPECT_EQ(number, c.number) << c.name;
    }
  }
}

TEST(OpenPortRulesTest, PortsThatCannotBeOpenedGiveMinus3001) {
  TempDir dir;
  dir.Write("not-a-port", "keep me");
  for (const std::string& name :
       {std::string("COM0"), std::string("COM1025"), dir.File("absent"), dir.File("not-a-port")}) {
    SerialPort port;
    std::vector<std::string> statuses;
    EXPECT_EQ(OpenPort(port, name, [&](const std::string& text) { statuses.push_back(text); }), -3001) << name;
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(statuses, std::vector<std::string>{"Open COMPort Fail"}) << name;
  }
  EXPECT_EQ(dir.Read("not-a-port"), "keep me");  // a file is never written as a port
}

// Why a port did not open reaches the person who gave its name: the
// system's reason and what to do about it.
TEST(OpenPortRulesTest, TheReasonAPortDidNotOpenIsTold) {
#ifdef _WIN32
  const std::string notAPort = "not a serial port";
#else
  const std::string notAPort = "not a terminal";
#endif
  TempDir dir;
  dir.Write("not-a-port", "plain file");
  struct Case {
    std::string path;
    std::string says;
  };
  for (const Case& c :
       {Case{dir.File("absent"), "Check the name and the cable"}, Case{dir.File("not-a-port"), notAPort}}) {
    SerialPort port;
    ASSERT_EQ(OpenPort(port, c.path, nullptr), -3001) << c.path;
    EXPECT_NE(port.OpenError(), 0) << c.path;
    const std::string advice = platform::SerialOpenAdvice(c.path, port.OpenError());
    EXPECT_NE(advice.find(c.says), std::string::npos) << c.path << ": " << advice;
  }
  EXPECT_NE(platform::BadPortNameAdvice("COM0").find("COMn with n from 1 to 1024"), std::string::npos);
}

TEST(SerialPortRulesTest, AClosedPortRefusesEverything) {
  SerialPort closed;
  EXPECT_EQ(closed.SetLine(921600, 8, kNoParity, kOneStopBit), -2);
  EXPECT_EQ(closed.Line().speed, 921600u);  // kept for the next open
  const uint8_t bytes[2] = {1, 2};
  EXPECT_FALSE(closed.SerialWrite(bytes, sizeof bytes));
  uint8_t buffer[2];
  EXPECT_EQ(closed.ReadQueued(buffer, sizeof buffer), 0u);
  EXPECT_EQ(closed.QueuedBytes(), 0u);
}

TEST(SerialPortRulesTest, WriteLimitsCoverTheBytesAtTheCurrentSpeed) {
  SerialPort port;
  port.SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit});
  EXPECT_EQ(port.WriteLimitMs(64), kMinWriteWaitMs);
  EXPECT_EQ(port.WriteLimitMs(1000, 5000), 5000u);
  // 64 KB at 115200 8N1 takes 5689 ms on the line.
  EXPECT_EQ(port.WriteLimitMs(65536, 5000), 2u * 5689 + 1000);
  port.SetLineSettings(LineSettings{921600, 8, kNoParity, kOneStopBit});
  EXPECT_EQ(port.WriteLimitMs(65536, 5000), 5000u);
  port.SetLineSettings(LineSettings{115200, 8, kEvenParity, kOneStopBit});
  EXPECT_EQ(port.BitsPerCharacter(), 11u);
}

}  // namespace
}  // namespace tarnoset::test
