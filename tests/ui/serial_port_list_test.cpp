// The port search on a folder laid out as /sys/class/tty and /dev are, with
// a real pty as the one port that opens.

#include "ui/serial_port_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

using ::testing::ElementsAre;

class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST(SerialPortListTest, ListsTtysWithADeviceThatOpen) {
  namespace fs = std::filesystem;
  TempDir dir;
  Pty a;
  Pty b;
  ASSERT_FALSE(a.Path().empty());
  fs::create_directories(dir.File("sys/ttyUSB1/device"));
  fs::create_directories(dir.File("sys/ttyUSB0/device"));
  fs::create_directories(dir.File("sys/tty5"));          // a console: no device behind it
  fs::create_directories(dir.File("sys/ttyS9/device"));  // no such node
  fs::create_directories(dir.File("sys/ttyACM0/device"));
  fs::create_directories(dir.File("dev"));
  fs::create_symlink(a.Path(), dir.File("dev/ttyUSB1"));
  fs::create_symlink(b.Path(), dir.File("dev/ttyUSB0"));
  fs::create_symlink(a.Path(), dir.File("dev/tty5"));
  dir.Write("dev/ttyACM0", "not a terminal");
  EXPECT_THAT(ListSerialPorts(dir.File("sys"), dir.File("dev")),
              ElementsAre(dir.File("dev/ttyUSB0"), dir.File("dev/ttyUSB1")));
}

TEST(SerialPortListTest, PortHeldByOurOtherProgramIsLeftOut) {
  Pty pty;
  ASSERT_FALSE(pty.Path().empty());
  EXPECT_TRUE(SerialPortOpens(pty.Path()));
  const int held = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(SerialPortOpens(pty.Path()));
  ::close(held);
  EXPECT_TRUE(SerialPortOpens(pty.Path()));
}

TEST(SerialPortListTest, NamesSortAsText) {
  EXPECT_THAT(SortedPortNames({"COM2", "COM10", "COM1", "COM2"}), ElementsAre("COM1", "COM10", "COM2"));
  EXPECT_THAT(SortedPortNames({"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyUSB2"}),
              ElementsAre("/dev/ttyS0", "/dev/ttyUSB10", "/dev/ttyUSB2"));
}

}  // namespace
}  // namespace tarnoset::test
