// The USB/IP client backend over real TCP: against a real handset-sim usbip
// process (list, import, control and bulk transfers, unlink on a limit, the
// ROM leaving after 'J' and the second stage arriving under a new bus id,
// the re-armed ROM for the next client); and Debian's stock usbip client
// listing what ours lists. The scripted servers are in
// usbip_scripted_test.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/run_cli.h"
#include "common/format.h"
#include "common/wait_helper.h"
#include "sim/ram_loader.h"
#include "support/handset_sim_process.h"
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
  void Connect(uint32_t quietRelistMs = UsbIpOptions{}.quietRelistMs) {
    UsbIpOptions options;
    options.port = port;
    options.relistMs = 100;
    options.quietRelistMs = quietRelistMs;
    backend = std::make_unique<UsbIpBackend>(options);
    backend->SetListener(&recorder);
  }
  void TearDown() override {
    if (backend) backend->SetListener(nullptr);
    backend.reset();
  }

  // Declared first, so the directory is destroyed after the process object that keeps its flash
  // image there.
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
  // The bus number is in the upper 16 bits, the device number in the lower: 1-1 gives 0x10001. The
  // shift binds before the or.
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
  // 27 is the whole configuration of the ROM: 9 bytes each for the configuration, the interface
  // and the DFU functional descriptor.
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
  // i * 13 repeats after 256 bytes and a page is a multiple of that, so i >> 11 adds the page
  // number to keep neighbouring pages apart: byte 0 is 0, byte 2048 is 1.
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
  // The number goes up with each device offered: the ROM was 1-1, the second stage 1-2, and the
  // ROM after the power cycle is 1-3.
  EXPECT_EQ(rom2->Info().busId, "1-3");
  again.SetListener(nullptr);
  rom2.reset();

  // The flash as the emulator keeps it.
  ASSERT_EQ(sim->Stop(), 0);
  const auto block = tarnoset::test::RunHandsetSim({"inspect", "--image", dir.File("flash.img"), "--data-block", "3"});
  ASSERT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(block.out, std::string(data.begin(), data.end()));
}

// The thread that started a transfer and waits for it reads the answer
// itself (no hand-over from the connection's reader thread); one that
// started it where nothing waits for it leaves it to the reader thread.
TEST_F(OverTcp, AThreadThatWaitsForItsTransferReadsTheAnswerItself) {
  Serve();
  Connect();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  struct Ended {
    std::promise<std::thread::id> on;
    std::atomic<bool> done{false};
    TransferCallback Callback() {
      return [this](const TransferResult& r) {
        EXPECT_EQ(r.status, TransferStatus::kCompleted);
        EXPECT_EQ(r.length, 18u);
        on.set_value(std::this_thread::get_id());
        done = true;
      };
    }
  };
  const SetupPacket descriptor{0x80, 6, 0x0100, 0, 18};
  Bytes answer(18);

  // The first wait asks the reader thread for the turn (it may still take
  // that answer itself); from then on the waiting thread reads.
  std::thread::id readBy[2];
  for (std::thread::id& by : readBy) {
    Ended helped;
    auto transfer = rom->SubmitControl(descriptor, answer.data(), 0, helped.Callback());
    const std::shared_ptr<WaitHelper> helper = CurrentWaitHelper();
    ASSERT_TRUE(helper) << "the device did not offer to read its answers";
    for (int i = 0; i < 100 && !helped.done; ++i) helper->HelpWhileWaiting(platform::kNoWaitable, 100);
    ASSERT_TRUE(helped.done);
    by = helped.on.get_future().get();
    EXPECT_EQ(answer[8] | answer[9] << 8, 0x1209);
  }
  EXPECT_EQ(readBy[1], std::this_thread::get_id());
  std::shared_ptr<PendingTransfer> transfer;

  Ended left;
  {
    const NotWaitedHere nobodyHere;
    transfer = rom->SubmitControl(descriptor, answer.data(), 0, left.Callback());
  }
  std::future<std::thread::id> on = left.on.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
}

// Lists grow rare while the imported ROM is all the server has; when it
// leaves the bus, the second stage is still found at the busy pace.
TEST_F(OverTcp, AHandsetBackUnderANewBusIdIsFoundThoughListsHadGoneQuiet) {
  Serve();
  Connect(60000);
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  // Quiet rounds of 100, 200, ... 3200 ms: by now the next list is 6.4 s
  // away, beyond the 5 s the second stage is waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  UsbHandsetTest::LoadAndJump(*rom, Bytes(64, 0x11));
  ASSERT_TRUE(recorder.WaitRemovals(1));
  std::shared_ptr<BackendDevice> stage = recorder.Arrival(2);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->Info().productId, 0x0002);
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
  // operator[] would make a missing command 0 and turn the difference below into nonsense, so both
  // are asserted first.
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
  // Cancel asks for the end; the result still comes through the callback, so the test waits for
  // it.
  transfer->Cancel();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return result.has_value(); }));
  }
  EXPECT_EQ(result->status, TransferStatus::kCancelled);
  // If the cancelled read were still queued at the device, it would swallow this answer and the
  // next read would find nothing.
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
  // Removal 0 was the ROM at the jump, so the second stage is at index 1.
  EXPECT_EQ(recorder.Removed()[1], stage->Info().port);
}

TEST_F(OverTcp, UnplugAfterNCommandsEndsTheImportWithNoDevice) {
  std::shared_ptr<BackendDevice> stage = ServeTheSecondStage({"--unplug-after", "1"});
  ASSERT_TRUE(stage);
  ASSERT_TRUE(UsbHandsetTest::Send(*stage, sim::CMD_READ_NAND_ID, {}));
  Bytes frame(64);
  // The answer and the unplug race each other over the connection, so either end is accepted here;
  // the read after the removal has one right outcome.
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
  // Standard output goes to a file rather than a pipe, so the child cannot block on a full pipe
  // while the parent sits in waitpid.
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
  // Exceptions are off in the parser: a line that is not JSON becomes a discarded value in its
  // place, and the number of lines stays right.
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
  // Six status bytes in hex, of which the fifth is the state: 05 here, 02 two steps later. The
  // block sent by "dnload 0 50" is the byte 0x50, the letter 'P'.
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

// Options that cannot be right end with status 2. The last command line is well formed, but its
// host cannot be resolved, and that ends with 1.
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

// The refused lines are, in turn: no backend, two at once, a port that is not a number, a port
// above 65535, and a vendor ID of five digits.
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

}  // namespace
}  // namespace tarnoset::usb::test
