// How long a command waits for its handset: --wait on both links, a USB/IP
// server that lists the handset but will not let it be imported, and --usb
// on a machine without USB.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/run_cli.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

using Bytes = std::vector<uint8_t>;

nlohmann::json LastJson(const std::string& out) {
  std::istringstream in(out);
  nlohmann::json last;
  for (std::string line; std::getline(in, line);) last = nlohmann::json::parse(line, nullptr, false);
  return last;
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(SourcePath(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HandsetWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.Write("FlashChip.ini", ReadSource("resources/FlashChip.ini")); }
  CliRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home_.path(), "--json"});
    return RunCli(args, SourcePath(""));
  }
  TempDir home_;
};

// A port whose handset is never switched on: the other end of a pty that
// stays silent.
TEST_F(HandsetWaitTest, NoHandsetOnThePortWithinTheWaitFailsEveryCommand) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"read", "--range", "code"},
      {"upgrade", "--ptt", "samples/demo/demo.ptt"},
      {"erase", "--range", "fs"},
  };
  for (std::vector<std::string> command : commands) {
    SCOPED_TRACE(command.front());
    command.insert(command.begin(), {"--port", name, "--wait", "1"});
    const CliRun run = Cli(command);
    EXPECT_EQ(run.status, 1) << run.err;
    const nlohmann::json final = LastJson(run.out);
    EXPECT_EQ(final["result"], -90);
    EXPECT_EQ(final["error"], "no handset answered within 1 s");
    EXPECT_EQ(final["explanation"],
              "no handset answered within 1 s (--wait): is it switched on and on this link? (result -90)");
  }
  close(slave);
  close(master);
}

TEST_F(HandsetWaitTest, WaitTakesWholeSecondsFromOne) {
  for (const char* bad : {"0", "-3", "soon", "86401"}) {
    const CliRun run = Cli({"--port", "/dev/null", "--wait", bad, "info"});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(LastJson(run.out)["error"].get<std::string>().find("--wait"), std::string::npos) << bad << run.out;
  }
}

void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
Bytes OpHeader(uint16_t code, uint32_t status) {
  Bytes b{0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  Be32(b, status);
  return b;
}
// The device record of bus id 1-4 with `product` (vendor 0x1209).
void DeviceRecord(Bytes& b, uint8_t product) {
  b.resize(b.size() + 256, 0);
  Bytes id(32, 0);
  std::memcpy(id.data(), "1-4", 3);
  b.insert(b.end(), id.begin(), id.end());
  Be32(b, 1);
  Be32(b, 4);
  Be32(b, 2);
  b.insert(b.end(), {0x12, 0x09, 0x00, product, 0x01, 0x00, 0, 0, 0, 1, 1, 1});
}
// One device on bus id 1-4: a boot ROM (1209:0001, a DFU interface), or a
// device of the handset's vendor that is none.
Bytes Devlist(bool bootRom) {
  Bytes b = OpHeader(0x0005, 0);
  Be32(b, 1);
  DeviceRecord(b, bootRom ? 0x01 : 0x03);
  if (bootRom) {
    b.insert(b.end(), {0xFE, 0x01, 0x02, 0x00});
  } else {
    b.insert(b.end(), {0xFF, 0x00, 0x00, 0x00});
  }
  return b;
}

// A server on a loopback port that lists the boot ROM and then refuses its
// import, or takes the request and never answers; or lists a device that is
// no boot ROM and lets it be imported. It serves until it is destroyed, at
// most a bounded number of connections.
class HostileServer {
 public:
  enum class Mode { kRefuse, kStall, kNoBootRom };
  explicit HostileServer(Mode mode) : mode_(mode) {
    listen_ = ListenOnLoopback(8, &port);
    EXPECT_GE(listen_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t port = 0;
  std::atomic<int> imports{0};

 private:
  static constexpr int kMaxConnections = 200;
  void Serve() {
    std::vector<std::thread> connections;
    while (!stop_ && connections.size() < kMaxConnections) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        uint8_t op[8];
        if (Recv(fd, op, 8)) {
          if (op[3] == 0x05) {
            Send(fd, Devlist(mode_ != Mode::kNoBootRom));
          } else if (op[3] == 0x03) {
            uint8_t busId[32];
            if (Recv(fd, busId, 32)) {
              ++imports;
              if (mode_ == Mode::kRefuse) {
                Send(fd, OpHeader(0x0003, 1));
              } else {
                if (mode_ == Mode::kNoBootRom) {
                  Bytes reply = OpHeader(0x0003, 0);
                  DeviceRecord(reply, 0x03);
                  Send(fd, reply);
                }
                // Takes whatever comes and answers nothing, until the end.
                uint8_t ignored[64];
                while (!stop_) {
                  pollfd in{fd, POLLIN, 0};
                  if (poll(&in, 1, 50) > 0 && recv(fd, ignored, sizeof ignored, 0) <= 0) break;
                }
              }
            }
          }
        }
        close(fd);
      });
    }
    for (std::thread& t : connections) t.join();
  }
  bool Recv(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  static void Send(int fd, const Bytes& bytes) {
    [[maybe_unused]] const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  const Mode mode_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The run says what the server does instead of "Searching DFU device..."
// until --wait (the backstop here) runs out.
TEST_F(HandsetWaitTest, AServerThatRefusesOrStallsTheImportIsNamed) {
  const struct Case {
    const char* name;
    HostileServer::Mode mode;
    const char* why;
  } cases[] = {{"refused", HostileServer::Mode::kRefuse, "the server refused the import"},
               {"stalled", HostileServer::Mode::kStall, "the server closed the connection or sent no reply"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.mode);
    const CliRun run = Cli({"--usbip", "127.0.0.1:" + std::to_string(server.port), "--wait", "60", "info"});
    EXPECT_EQ(run.status, 1) << run.err;
    const nlohmann::json final = LastJson(run.out);
    EXPECT_EQ(final["result"], -2);
    const std::string error = final.value("error", "");
    EXPECT_NE(error.find("lists the handset but does not let it be imported: import of 1-4: " + std::string(c.why)),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("usbip detach"), std::string::npos) << error;
    EXPECT_GE(server.imports, 1);
  }
}

// On USB the wait is for the boot ROM's DFU device: a device that is none
// does not end it.
TEST_F(HandsetWaitTest, NoDfuDeviceWithinTheWaitFailsTheUsbRun) {
  HostileServer server(HostileServer::Mode::kNoBootRom);
  const CliRun run = Cli({"--usbip", "127.0.0.1:" + std::to_string(server.port), "--wait", "1", "info"});
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json final = LastJson(run.out);
  EXPECT_EQ(final["result"], -90);
  EXPECT_EQ(final["error"], "no handset answered within 1 s");
  EXPECT_GE(server.imports, 1);
}

TEST_F(HandsetWaitTest, UsbWithoutAUsbSubsystemSaysSo) {
  // The condition the program looks at; on a machine with USB the run
  // gets further and this test has nothing to show.
  std::error_code ec;
  if (std::filesystem::exists("/sys/bus/usb", ec) || std::filesystem::exists("/dev/bus/usb", ec)) {
    GTEST_SKIP() << "this machine has USB";
  }
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--usb", "--wait", "30", "info"}, std::vector<std::string>{"--usb", "devices"}}) {
    SCOPED_TRACE(command.back());
    const CliRun run = Cli(command);
    EXPECT_EQ(run.status, 1) << run.err;
    const nlohmann::json final = LastJson(run.out);
    EXPECT_NE(final.value("error", "").find("this machine has no USB subsystem"), std::string::npos) << run.out;
    EXPECT_NE(final.value("detail", "").find("--usbip HOST"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace tarnoset::test
