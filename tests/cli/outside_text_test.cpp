// Text that comes from outside the program (a USB/IP server's device list, a
// partition table file) reaches the terminal with its control characters
// shown, never obeyed; --json keeps it exact, in JSON's own escapes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/run_cli.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Bytes a terminal obeys: ESC (CSI, OSC), BEL, CR, the 8-bit CSI.
bool HasTerminalControls(const std::string& text) {
  return text.find_first_of(std::string("\x1B\x07\r\x9B", 4)) != std::string::npos;
}

const std::string kHostileBusId = "\x1B[2J\x1B[H1-1";
const std::string kHostilePath = "/sys/devices/\x1B]0;owned\x07usb1";

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void Put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// A USB/IP server on a loopback port that exports one DFU device whose bus id
// and path carry escape sequences, and refuses every import. It serves at
// most a few connections and gives up on one that stays silent.
class HostileUsbIpServer {
 public:
  HostileUsbIpServer() {
    listener_ = ListenOnLoopback(4, &port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileUsbIpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  static std::string Device() {
    std::string d(256 + 32, '\0');
    std::memcpy(d.data(), kHostilePath.data(), kHostilePath.size());
    std::memcpy(d.data() + 256, kHostileBusId.data(), kHostileBusId.size());
    for (uint32_t v : {1u, 1u, 2u}) Put32(d, v);  // busnum, devnum, full speed
    Put16(d, 0x1209);
    Put16(d, 0x0001);
    Put16(d, 0x0100);
    d += std::string("\0\0\0\1\1\1", 6);  // class, subclass, protocol, configuration, configurations, interfaces
    return d;
  }

  void Serve() {
    for (int served = 0; served < 8 && !stop_;) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++served;
      pollfd c{client, POLLIN, 0};
      uint8_t request[8] = {};
      if (poll(&c, 1, 5000) == 1 && recv(client, request, sizeof request, MSG_WAITALL) == 8) {
        const uint16_t code = static_cast<uint16_t>(request[2] << 8 | request[3]);
        std::string reply;
        Put16(reply, 0x0111);
        if (code == 0x8005) {  // OP_REQ_DEVLIST
          Put16(reply, 0x0005);
          Put32(reply, 0);
          Put32(reply, 1);
          reply += Device();
          reply += std::string("\xFE\x01\x02\x00", 4);
        } else {  // an import: refused
          Put16(reply, 0x0003);
          Put32(reply, 1);
        }
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

nlohmann::json FirstDevice(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "device") return j;
  }
  return nullptr;
}

TEST(OutsideText, AServersBusIdIsShownNotObeyed) {
  HostileUsbIpServer server;
  ASSERT_NE(server.Port(), 0);
  TempDir dir;
  dir.Write("FlashChip.ini", ReadFile(BinDir() + "FlashChip.ini"));
  const std::string where = "127.0.0.1:" + std::to_string(server.Port());

  const CliRun text = RunCli({"--home", dir.path(), "--usbip", where, "devices"}, dir.path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_FALSE(HasTerminalControls(text.out + text.err)) << text.out << text.err;
  EXPECT_NE(text.out.find("\\x1B[2J\\x1B[H1-1"), std::string::npos) << text.out;

  // The JSON stream carries the bus id as it came.
  const CliRun json = RunCli({"--home", dir.path(), "--usbip", where, "--json", "devices"}, dir.path());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_FALSE(HasTerminalControls(json.out)) << json.out;
  EXPECT_EQ(FirstDevice(json.out)["bus_id"], kHostileBusId);

  // A run for a bus id the server does not have names the ones it has.
  const CliRun run = RunCli({"--home", dir.path(), "--usbip", where, "--device", "9-9", "info"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(HasTerminalControls(run.out + run.err)) << run.out << run.err;
  EXPECT_NE(run.err.find("\\x1B[2J"), std::string::npos) << run.err;

  // Two handsets: their lines and the summary table.
  const CliRun two =
      RunCli({"--home", dir.path(), "--usbip", where, "--device", "9-9", "--device", "8-8", "info"}, dir.path());
  EXPECT_EQ(two.status, 1);
  EXPECT_FALSE(HasTerminalControls(two.out + two.err)) << two.out << two.err;
  EXPECT_NE(two.out.find("of 2 handsets succeeded"), std::string::npos) << two.out;
}

TEST(OutsideText, APartitionTablesNamesAndPathsAreShownNotObeyed) {
  TempDir dir;
  const std::string image = "a\x1B[2J.bin";
  dir.Write("boot.bin", std::string(0x800, '\x42'));
  dir.Write(image, "abc");
  const std::string table =
      "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
      "[partition#01]\r\npartition_id=0x5\r\npartition_name=K\x1B[H\x07\r\npartition_path=" +
      image +
      "\r\n"
      "partition_size=0x20000\r\npartition_offset=0x20000\r\npartition_protected=0\r\n";
  dir.Write("fw.ptt", table);
  const CliRun shown = RunCli({"ptt", "show", dir.File("fw.ptt")}, dir.path());
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::string withoutLineEnds = shown.out;
  for (size_t at; (at = withoutLineEnds.find("\r\n")) != std::string::npos;) withoutLineEnds.erase(at, 1);
  EXPECT_FALSE(HasTerminalControls(withoutLineEnds)) << shown.out;
  EXPECT_NE(shown.out.find("file               = a\\x1B[2J.bin\r\n"), std::string::npos) << shown.out;

  // A table that names a file which is not there: the error names it.
  dir.Write("missing.ptt", table.substr(0, table.find("partition_path=") + 15) + "gone\x1B[2J.bin\r\n" +
                               table.substr(table.find("partition_size=")));
  const CliRun failed = RunCli({"ptt", "show", dir.File("missing.ptt")}, dir.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(HasTerminalControls(failed.out + failed.err)) << failed.err;
  EXPECT_NE(failed.err.find("gone\\x1B[2J.bin"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace tarnoset::test
