// The USB/IP client backend over real TCP: against a real handset-sim usbip
// process (list, import, control and bulk transfers, unlink on a limit, the
// ROM leaving after 'J' and the second stage arriving under a new bus id,
// the re-armed ROM for the next client), and against a tiny scripted server
// that answers garbage, truncates, overstates lengths or goes silent; and
// Debian's stock usbip client listing what ours lists.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/run_cli.h"
#include "common/format.h"
#include "sim/ram_loader.h"
#include "support/handset_sim_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "usb/backends/usbip/usbip_backend.h"
#include "usb/usb_handset_fixture.h"

extern char** environ;

namespace tarnoset::usb::test {
namespace {

using tarnoset::test::HandsetSimProcess;
using tarnoset::test::ParseResponse;
using tarnoset::test::Word;

uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

class OverTcp : public ::testing::Test {
 protected:
  void Serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"usbip", "--port",        "0",  "--image", dir.File("flash.img"), "--bad",
                                  "5",     "--stage-delay", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<HandsetSimProcess>(args);
    ASSERT_TRUE(sim->Started()) << sim->Error();
    port = PortOf(sim->PtyPath());
  }
  // Serves, connects and boots a small loader: the second stage's device,
  // or nullptr (the failure already reported).
  std::shared_ptr<BackendDevice> ServeTheSecondStage(std::vector<std::string> extra = {}) {
    Serve(std::move(extra));
    if (sim == nullptr || !sim->Started()) return nullptr;
    Connect();
    std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
    EXPECT_TRUE(rom) << "no boot ROM";
    if (!rom) return nullptr;
    UsbHandsetTest::LoadAndJump(*rom, Bytes(64, 0x11));
    std::shared_ptr<BackendDevice> stage = recorder.Arrival(2);
    EXPECT_TRUE(stage) << "no second stage";
    return stage;
  }
  void Connect() {
    UsbIpOptions options;
    options.port = port;
    options.relistMs = 100;
    backend = std::make_unique<UsbIpBackend>(options);
    backend->SetListener(&recorder);
  }
  void TearDown() override {
    if (backend) backend->SetListener(nullptr);
    backend.reset();
  }

  tarnoset::test::TempDir dir;
  std::unique_ptr<HandsetSimProcess> sim;
  uint16_t port = 0;
  Recorder recorder;
  std::unique_ptr<UsbIpBackend> backend;
};

TEST_F(OverTcp, ListShowsTheBootRomAndAnImportCarriesControlTransfers) {
  Serve();
  std::vector<usbip::ExportedDevice> listed;
  std::string error;
  ASSERT_TRUE(UsbIpBackend::List("127.0.0.1", port, 3000, listed, error)) << error;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].busId, "1-1");
  EXPECT_EQ(listed[0].vendorId, 0x1209);
  EXPECT_EQ(listed[0].productId, 0x0001);
  EXPECT_EQ(listed[0].DevId(), 1u << 16 | 1);
  ASSERT_EQ(listed[0].interfaces.size(), 1u);
  EXPECT_EQ(listed[0].interfaces[0].interfaceClass, 0xFE);
  EXPECT_EQ(listed[0].interfaces[0].interfaceSubClass, 0x01);

  Connect();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  EXPECT_EQ(rom->Info().busId, "1-1");
  EXPECT_EQ(rom->Info().interfaceClass, 0xFE);
  Bytes device(18);
  ASSERT_EQ(UsbHandsetTest::Control(*rom, 0x80, 6, 0x0100, device).status, TransferStatus::kCompleted);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[8] | device[9] << 8, 0x1209);
  // A request longer than the answer comes back short.
  Bytes config(4096);
  ASSERT_EQ(UsbHandsetTest::Control(*rom, 0x80, 6, 0x0200, config).status, TransferStatus::kCompleted);
  EXPECT_EQ(config.size(), 27u);
  // An unknown standard request is stalled.
  Bytes odd(2);
  EXPECT_EQ(UsbHandsetTest::Control(*rom, 0x80, 0x55, 0, odd).status, TransferStatus::kStalled);
  EXPECT_TRUE(rom->ResetPort());
  // An imported device is no longer offered to others.
  ASSERT_TRUE(UsbIpBackend::List("127.0.0.1", port, 3000, listed, error)) << error;
  EXPECT_TRUE(listed.empty());
}

TEST_F(OverTcp, BootTheSecondStageProgramAndReadBackThenTheRomComesBackForTheNextClient) {
  Serve();
  Connect();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  ASSERT_TRUE(UsbHandsetTest::Download(*rom, {'P'}));
  EXPECT_EQ(UsbHandsetTest::Upload(*rom), Bytes(std::begin(sim::kProductId), std::end(sim::kProductId)));
  UsbHandsetTest::LoadAndJump(*rom, Bytes(1000, 0x4C));
  ASSERT_TRUE(recorder.WaitRemovals(1)) << "the ROM's device did not go";
  EXPECT_EQ(recorder.Removed()[0], rom->Info().port);
  std::shared_ptr<BackendDevice> stage = recorder.Arrival(2);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->Info().busId, "1-2");
  EXPECT_EQ(stage->Info().productId, 0x0002);

  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_READ_NAND_ID, {}));
  const auto id = ParseResponse(UsbHandsetTest::Read(*stage, 64));
  EXPECT_EQ(id.magic, 0xAA55);
  EXPECT_EQ(id.r[0], 0xECu);

  // A read with nothing to come ends at its limit with an unlink; the next
  // answer is not taken by it.
  Bytes nothing(64);
  EXPECT_EQ(BulkTransferSync(*stage, 0x81, nothing.data(), 64, 200).status, TransferStatus::kTimedOut);

  Bytes data(64 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_ERASE_BLOCK, {1, 0, 0, 4}));
  EXPECT_EQ(ParseResponse(UsbHandsetTest::Read(*stage, 64)).status, 0u);
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_WRITE_MULTI_PAGE, {3, 0, 64, 2048, 64 * 2048, 0, 0}, data));
  const auto written = ParseResponse(UsbHandsetTest::Read(*stage, 64, 5000));
  EXPECT_EQ(written.magic, 0xAA55);
  EXPECT_EQ(written.status, 0u);
  const Bytes ecc = UsbHandsetTest::Read(*stage, 64 * 32, 5000);
  ASSERT_EQ(ecc.size(), 64u * 32);
  EXPECT_EQ(Word(&ecc[0]), sim::NandEcc256(data.data()));
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_READ_BLOCK, {3, 64, 2048}));
  const Bytes back = UsbHandsetTest::Read(*stage, 64 * 2048 + 64);
  ASSERT_EQ(back.size(), 64u * 2048 + 64);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(ParseResponse(Bytes(back.end() - 64, back.end())).crc, tarnoset::test::HostCrc(data));

  // The client goes: the handset is switched off and on for the next one.
  backend->SetListener(nullptr);
  backend.reset();
  Recorder next;
  UsbIpOptions options;
  options.port = port;
  options.relistMs = 100;
  UsbIpBackend again(options);
  again.SetListener(&next);
  std::shared_ptr<BackendDevice> rom2 = next.Arrival(1);
  ASSERT_TRUE(rom2);
  EXPECT_EQ(rom2->Info().productId, 0x0001);
  EXPECT_EQ(rom2->Info().busId, "1-3");
  again.SetListener(nullptr);
  rom2.reset();

  // The flash as the emulator keeps it.
  ASSERT_EQ(sim->Stop(), 0);
  const auto block = tarnoset::test::RunHandsetSim({"inspect", "--image", dir.File("flash.img"), "--data-block", "3"});
  ASSERT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(block.out, std::string(data.begin(), data.end()));
}

TEST_F(OverTcp, PacedLoaderHasTheDataOnlyOnceTheBusHasCarriedThem) {
  std::shared_ptr<BackendDevice> stage = ServeTheSecondStage({"--pace", "--events", dir.File("events.jsonl")});
  ASSERT_TRUE(stage);
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_ERASE_BLOCK, {3, 0, 0, 4}));
  EXPECT_EQ(ParseResponse(UsbHandsetTest::Read(*stage, 64)).status, 0u);
  // 128 KiB reach the emulator at once over the loopback; the full-speed
  // bus carries them in 2048 packets at 19 a millisecond.
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_WRITE_MULTI_PAGE, {3, 0, 64, 2048, 64 * 2048, 0, 0},
                                   Bytes(64 * 2048, 0x3C)));
  EXPECT_EQ(ParseResponse(UsbHandsetTest::Read(*stage, 64, 5000)).status, 0u);
  EXPECT_EQ(UsbHandsetTest::Read(*stage, 64 * 32, 5000).size(), 64u * 32);
  backend->SetListener(nullptr);
  backend.reset();
  ASSERT_EQ(sim->Stop(), 0);
  std::map<std::string, double> at;
  std::ifstream events(dir.File("events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event.value("stage", "") == "loader" && event.contains("t_ms")) at[event.value("command", "")] = event["t_ms"];
  }
  ASSERT_TRUE(at.count("CMD_ERASE_BLOCK") && at.count("CMD_WRITE_MULTI_PAGE"));
  // The write starts once its frame and data are on the device, not when
  // they reached the server.
  EXPECT_GE(at["CMD_WRITE_MULTI_PAGE"] - at["CMD_ERASE_BLOCK"], 2048.0 / 19);
}

TEST_F(OverTcp, CancelledReadEndsAndTheDeviceGoesOnServing) {
  std::shared_ptr<BackendDevice> stage = ServeTheSecondStage();
  ASSERT_TRUE(stage);
  std::mutex m;
  std::condition_variable cv;
  std::optional<TransferResult> result;
  Bytes buffer(64);
  auto transfer = stage->SubmitBulk(0x81, buffer.data(), 64, 0, [&](const TransferResult& r) {
    std::lock_guard lock(m);
    result = r;
    cv.notify_all();
  });
  ASSERT_TRUE(transfer);
  transfer->Cancel();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return result.has_value(); }));
  }
  EXPECT_EQ(result->status, TransferStatus::kCancelled);
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_INIT_SDI, {0, 0x20F00000}));
  const Bytes sdi = UsbHandsetTest::Read(*stage, 64);
  ASSERT_EQ(sdi.size(), 64u);
  EXPECT_EQ(Word(&sdi[12]), 0x20F00000u);
}

TEST_F(OverTcp, HangUpSwitchesTheHandsetOffAndOnUnderTheClient) {
  std::shared_ptr<BackendDevice> stage = ServeTheSecondStage();
  ASSERT_TRUE(stage);
  ASSERT_EQ(kill(sim->Pid(), SIGHUP), 0);
  // The second stage goes, the boot ROM comes back under the next bus id.
  std::shared_ptr<BackendDevice> again = recorder.Arrival(3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Info().productId, 0x0001);
  EXPECT_EQ(again->Info().busId, "1-3");
  ASSERT_TRUE(recorder.WaitRemovals(2));
  EXPECT_EQ(recorder.Removed()[1], stage->Info().port);
}

TEST_F(OverTcp, UnplugAfterNCommandsEndsTheImportWithNoDevice) {
  std::shared_ptr<BackendDevice> stage = ServeTheSecondStage({"--unplug-after", "1"});
  ASSERT_TRUE(stage);
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_READ_NAND_ID, {}));
  Bytes frame(64);
  const TransferResult r = BulkTransferSync(*stage, 0x81, frame.data(), 64, 3000);
  EXPECT_TRUE(r.status == TransferStatus::kNoDevice || r.status == TransferStatus::kCompleted)
      << TransferStatusName(r.status);
  ASSERT_TRUE(recorder.WaitRemovals(2));
  EXPECT_EQ(recorder.Removed()[1], stage->Info().port);
  EXPECT_EQ(BulkTransferSync(*stage, 0x81, frame.data(), 64, 1000).status, TransferStatus::kNoDevice);
}

// orvask-ctl to its end, its standard output as lines of JSON.
std::vector<nlohmann::json> RunOrvaskCtl(const tarnoset::test::TempDir& dir, std::vector<std::string> args,
                                         int* status) {
  const std::string outPath = dir.File("ctl.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string path = tarnoset::test::BinDir() + "orvask-ctl";
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<nlohmann::json> lines;
  *status = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) return lines;
  posix_spawn_file_actions_destroy(&actions);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(outPath);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

TEST_F(OverTcp, OrvaskCtlRunsTheDriverAgainstTheRemoteBootRom) {
  Serve();
  int status = 0;
  const auto lines = RunOrvaskCtl(dir,
                                  {"--usbip", "127.0.0.1:" + std::to_string(port), "list", "open", "dnload 0 50",
                                   "getstatus", "dnload 1", "getstatus", "upload 0"},
                                  &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["bytes"], 1) << "one Orvask device";
  EXPECT_EQ(lines[3]["out"], "000000000500") << "dfuDNLOAD-IDLE after the block";
  EXPECT_EQ(lines[5]["out"], "000000000200") << "dfuIDLE after the zero-length block";
  EXPECT_EQ(lines[6]["out"], "544e313030") << "the product ID as the upload";
}

// One exported device as a listing shows it: bus id, VID:PID and the
// class/subclass/protocol of each interface, in hex as usbip prints them.
struct Listed {
  std::string busId;
  std::string ids;
  std::vector<std::string> interfaces;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& d) {
  os << d.busId << " " << d.ids;
  for (const std::string& i : d.interfaces) os << " " << i;
  return os;
}

std::vector<Listed> OurList(uint16_t port) {
  std::vector<usbip::ExportedDevice> devices;
  std::string error;
  EXPECT_TRUE(UsbIpBackend::List("127.0.0.1", port, 3000, devices, error)) << error;
  std::vector<Listed> listed;
  for (const auto& d : devices) {
    Listed l{d.busId, Format("%04x:%04x", d.vendorId, d.productId), {}};
    for (const auto& i : d.interfaces) {
      l.interfaces.push_back(Format("%02x/%02x/%02x", i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol));
    }
    listed.push_back(l);
  }
  return listed;
}

// Debian's usbip (package usbip): `usbip --tcp-port PORT list -r HOST`.
//         1-1: Generic : pid.codes Test PID (1209:0001)
//            : /sys/devices/platform/handset-sim/usb1/1-1
//            : (Defined at Interface level) (00/00/00)
//            :  0 - Application Specific Interface / Device Firmware Update / unknown protocol (fe/01/02)
std::vector<Listed> StockList(uint16_t port, std::string& printed) {
  const std::string usbip = "/usr/sbin/usbip";
  std::vector<Listed> listed;
  if (access(usbip.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "no " << usbip << ": install the Debian package usbip (scripts/setup)";
    return listed;
  }
  const auto run = tarnoset::test::RunProgram(usbip, {"--tcp-port", std::to_string(port), "list", "-r", "127.0.0.1"},
                                              "/", {{"LC_ALL=C"}});
  printed = run.out + run.err;
  EXPECT_EQ(run.status, 0) << printed;
  // The bracketed last field of a line: "1209:0001" or "fe/01/02".
  auto lastBracket = [](const std::string& line) {
    const size_t open = line.rfind('('), close = line.rfind(')');
    return open != std::string::npos && close == line.size() - 1 ? line.substr(open + 1, close - open - 1)
                                                                 : std::string();
  };
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    const size_t colon = text.find(": ");
    if (std::isdigit(static_cast<unsigned char>(text[0])) && colon != std::string::npos) {
      listed.push_back({text.substr(0, colon), lastBracket(text), {}});
    } else if (text[0] == ':' && text.find(" - ") != std::string::npos && !listed.empty()) {
      listed.back().interfaces.push_back(lastBracket(text));
    }
  }
  return listed;
}

// The stock client lists what our client lists: the boot ROM, nothing while
// a client has imported the handset, and the second stage that a client
// left on the bus (--no-rearm keeps it there).
TEST_F(OverTcp, StockUsbIpClientListsTheHandsetsAsOurClientDoes) {
  std::shared_ptr<BackendDevice> rom;
  std::shared_ptr<BackendDevice> stage;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<Listed> expected;
  };
  const std::vector<Step> steps{
      {"the boot ROM", [&] { Serve({"--no-rearm"}); }, {{"1-1", "1209:0001", {"fe/01/02"}}}},
      {"imported by a client",
       [&] {
         Connect();
         rom = recorder.Arrival(1);
         ASSERT_TRUE(rom);
         UsbHandsetTest::LoadAndJump(*rom, Bytes(64, 0x11));
         stage = recorder.Arrival(2);
         ASSERT_TRUE(stage);
       },
       {}},
      {"the second stage left on the bus",
       [&] {
         backend->SetListener(nullptr);
         backend.reset();
         rom.reset();
         stage.reset();
         // The server sees the import end a moment later.
         for (int i = 0; i < 100 && OurList(port).empty(); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
       },
       {{"1-2", "1209:0002", {"ff/00/00"}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (HasFatalFailure()) return;
    const std::vector<Listed> ours = OurList(port);
    std::string printed;
    EXPECT_EQ(StockList(port, printed), ours) << printed;
    EXPECT_EQ(ours, step.expected);
  }
}

TEST(HandsetSimUsbIp, BadOptionsAreRefusedBeforeServing) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"usbip", "--dfu-error", "BOGUS:1"}, 2},
      {{"usbip", "--dfu-stall", "DNLOAD:0"}, 2},
      {{"usbip", "--fail-program", "7"}, 2},
      {{"usbip", "--port", "70000"}, 2},
      {{"usbip", "--host", "no such host.invalid", "--port", "0"}, 1},
  };
  for (const Case& c : cases) {
    const auto run = tarnoset::test::RunHandsetSim(c.args, 10000);
    EXPECT_EQ(run.status, c.status) << c.args[1] << " " << c.args[2] << ": " << run.err;
    EXPECT_FALSE(run.err.empty()) << c.args[1];
  }
}

TEST(OrvaskCtlBackends, ExactlyOneBackendAndWellFormedAddresses) {
  tarnoset::test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"list"}, 2},
      {{"--sim", "--usb", "list"}, 2},
      {{"--usbip", "host:notaport", "list"}, 2},
      {{"--usbip", "host:70000", "list"}, 2},
      {{"--usb", "--usb-id", "12345:1", "list"}, 2},
  };
  for (const Case& c : cases) {
    int status = 0;
    RunOrvaskCtl(dir, c.args, &status);
    EXPECT_EQ(status, c.status) << c.args[0] << " " << c.args.back();
  }
  // No server there: the steps still run and find no device.
  int status = 0;
  const auto lines = RunOrvaskCtl(dir, {"--usbip", "127.0.0.1:1", "--device-wait", "300", "list"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["bytes"], 0);
}

// A server that plays a script: the list and the import from fixed bytes,
// then `urbs` on the import's connection.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = tarnoset::test::ListenOnLoopback(8, &port);
    EXPECT_GE(listen_, 0);
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  void Start() {
    thread_ = std::thread([this] {
      std::vector<std::thread> connections;
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) continue;
        // Lists and imports side by side, as a real server takes them.
        connections.emplace_back([this, fd] {
          uint8_t op[8];
          if (Recv(fd, op, 8)) {
            if (op[3] == 0x05) {
              Send(fd, devlist);
            } else if (op[3] == 0x03) {
              uint8_t busId[32];
              if (Recv(fd, busId, 32) && Send(fd, import) && urbs) urbs(fd);
            }
          }
          close(fd);
        });
      }
      for (std::thread& t : connections) t.join();
    });
  }
  static bool Recv(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static bool Send(int fd, const Bytes& bytes) {
    return bytes.empty() || send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  uint16_t port = 0;
  Bytes devlist;
  Bytes import;
  std::function<void(int)> urbs;

 private:
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
uint32_t ReadSubmit(int fd) {
  uint8_t h[48];
  if (!ScriptedServer::Recv(fd, h, 48)) return 0;
  const uint32_t seqnum = Word(h + 4) == 0 ? 0 : static_cast<uint32_t>(h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7]);
  const uint32_t direction = h[15];
  const uint32_t length = static_cast<uint32_t>(h[24] << 24 | h[25] << 16 | h[26] << 8 | h[27]);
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
  void Start(std::function<void(int)> urbs) {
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
    std::function<void(int fd, uint32_t seqnum)> reply;
    TransferStatus expected;
  } cases[] = {
      {"more bytes than asked",
       [](int fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, 0, 4096, 0, Bytes(4096, 1))); },
       TransferStatus::kFailed},
      {"isochronous packets", [](int fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, 0, 4, 3, Bytes(4, 1))); },
       TransferStatus::kFailed},
      {"closed in the middle",
       [](int fd, uint32_t s) {
         Bytes b = RetSubmit(s, 0, 64, 0, Bytes(64, 1));
         b.resize(60);
         ScriptedServer::Send(fd, b);
       },
       TransferStatus::kNoDevice},
      {"the device vanished", [](int fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s, -19, 0, 0)); },
       TransferStatus::kNoDevice},
      {"a reply to nothing", [](int fd, uint32_t s) { ScriptedServer::Send(fd, RetSubmit(s + 77, 0, 0, 0)); },
       TransferStatus::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer local;
    local.devlist = Devlist(1, 1);
    local.import = Import();
    local.urbs = [&c](int fd) {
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
  Start([](int fd) {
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
TEST_F(Scripted, InSubmitsCarryTheDirectionFlagAndOutSubmitsDoNot) {
  // Each submit's direction field and transfer_flags, in order.
  auto seen = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
  auto mutex = std::make_shared<std::mutex>();
  Start([seen, mutex](int fd) {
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
  ASSERT_EQ(UsbHandsetTest::Control(*device, 0x80, 6, 0x0100, descriptor).status, TransferStatus::kCompleted);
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
  Start([](int fd) {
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
    server.urbs = [&c, received, wrong](int fd) {
      uint8_t h[48];
      if (!ScriptedServer::Recv(fd, h, 48)) return;
      const uint32_t seqnum = static_cast<uint32_t>(h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7]);
      Bytes bytes(c.answerFirst ? kLength : 1000);
      if (c.answerFirst) {
        ScriptedServer::Send(fd, RetSubmit(seqnum, 0, kLength, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (!ScriptedServer::Recv(fd, bytes.data(), bytes.size())) return;
      *wrong = std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xAB; });
      *received = static_cast<int64_t>(bytes.size());
      if (c.answerFirst) {
        uint8_t more[48];
        ScriptedServer::Recv(fd, more, 48);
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

}  // namespace
}  // namespace tarnoset::usb::test
