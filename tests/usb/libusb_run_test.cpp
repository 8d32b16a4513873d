// Whole runs of `tarnoset-cli --usb` through libusb, against the emulator's
// USB handset on an emulated USB of this machine (umockdev: sysfs entries,
// device nodes and usbfs ioctls answered from the handset's model), with
// the flash checked through `handset-sim inspect`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "e2e/serial_fixture.h"
#include "sim/flash_image.h"
#include "sim/nand_flash.h"
#include "usb/umockdev_usb.h"

extern char** environ;

namespace tarnoset::test {
namespace {

using nlohmann::json;

// A run that has not ended by then hangs (no run here takes a tenth of it).
constexpr int kHangLimitS = 240;

// Starts `program` without touching the environment after fork (the test
// runs threads of umockdev and the bus); ends it if it hangs.
CliRun Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& folder) {
  TempDir capture;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, capture.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, capture.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  CliRun run;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run.err = "cannot start " + program + ": " + std::strerror(rc);
    return run;
  }
  int wstatus = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kHangLimitS);
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      run.err = "(hung: killed)\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = capture.Read("out");
  run.err += capture.Read("err");
  return run;
}

class LibUsbRunTest : public SerialRunTest {
 protected:
  // A handset on a flash image (created when missing), as `handset-sim
  // usbip` builds it from the fixture's chip.
  std::unique_ptr<sim::UsbHandset> MakeHandset(const std::string& image, sim::UsbHandsetOptions options = {},
                                               const std::vector<uint32_t>* bad = nullptr) {
    std::string error;
    std::unique_ptr<sim::FlashImage> flash;
    if (std::filesystem::exists(image)) {
      flash = sim::FlashImage::OpenFile(image, true, error);
    } else {
      sim::ChipModel chip;
      EXPECT_TRUE(sim::ParseIdBytes(chipId_, chip.id, nullptr, error)) << error;
      EXPECT_TRUE(sim::ParseGeometry(geometry_, chip.geometry, error)) << error;
      flash = sim::FlashImage::CreateFile(image, chip, bad != nullptr ? *bad : bad_, error);
    }
    if (!flash) {
      ADD_FAILURE() << image << ": " << error;
      return nullptr;
    }
    return std::make_unique<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(flash)), options);
  }

  // tarnoset-cli with `args` (after --home/--usb/--json) on `bus`.
  CliRun RunOn(const UmockdevUsb& bus, const std::vector<std::string>& args) {
    std::vector<std::string> cli = {"--home", home_, "--usb", "--json"};
    cli.insert(cli.end(), args.begin(), args.end());
    return Spawn(BinDir() + "tarnoset-cli", cli, bus.Environment(), dir_.path());
  }

  // One handset on port 1-1, on the fixture's image; `prepare` may set its
  // faults before it is switched on. The image is written back after.
  CliRun RunLibUsb(const std::vector<std::string>& args, sim::UsbHandsetOptions options = {},
                   const std::function<void(sim::UsbHandset&, UmockdevUsb&)>& prepare = nullptr) {
    std::unique_ptr<sim::UsbHandset> handset = MakeHandset(image_, options);
    if (!handset) return {};
    CliRun run;
    {
      UmockdevUsb bus;
      if (prepare) prepare(*handset, bus);
      bus.Plug("1-1", *handset);
      run = RunOn(bus, args);
      enumerations_ = bus.Enumerations();
      EXPECT_TRUE(bus.UnknownRequests().empty()) << "usbfs requests that are not emulated";
    }
    std::string error;
    EXPECT_TRUE(handset->Flash().Flush(error)) << error;
    return run;
  }

  // An upgrade with the cable pulled: by the handset's own fault after
  // `loaderCommands` loader commands, or at the boot ROM's `romLoads`th 'L'
  // download (0: not there).
  CliRun UpgradeUnplugged(uint32_t loaderCommands, uint32_t romLoads) {
    WriteDefaultFirmware(3);
    std::atomic<bool> pull{false};
    std::atomic<bool> stop{false};
    std::thread puller;
    const CliRun run = RunLibUsb({"upgrade", "--ptt", fw_ + "fw.ptt"}, {}, [&](sim::UsbHandset& h, UmockdevUsb& bus) {
      h.WithLock([&](sim::NandFlash&, sim::HandsetFaults& faults) { faults.unplugAfter = loaderCommands; });
      if (romLoads == 0) return;
      auto loads = std::make_shared<uint32_t>(0);
      // The sink runs under the handset's lock: the cable is pulled from
      // another thread.
      h.SetEventSink([&pull, loads, romLoads](const json& e) {
        if (e.value("request", "") == "L" && ++*loads == romLoads) pull = true;
      });
      puller = std::thread([&pull, &stop, &bus] {
        while (!pull && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pull) bus.Unplug("1-1");
      });
    });
    stop = true;
    if (puller.joinable()) puller.join();
    return run;
  }

  // Ended by itself with its failure and the system's text; block 0 keeps
  // what it had (nothing).
  void ExpectCleanFailure(const CliRun& run) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const json final = Final(run);
    EXPECT_NE(final["result"], 0);
    EXPECT_FALSE(final.value("error", "").empty()) << run.out;
    EXPECT_EQ(AsSet(BlocksWithData()).count(0), 0u);
  }

  uint32_t enumerations_ = 0;  // of the last RunLibUsb
};

TEST_F(LibUsbRunTest, DevicesListsTheBootRomByItsPortPath) {
  std::unique_ptr<sim::UsbHandset> handset = MakeHandset(image_);
  ASSERT_TRUE(handset);
  UmockdevUsb bus;
  bus.Plug("1-1", *handset);
  const CliRun listed = RunOn(bus, {"devices"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  const json device = json::parse(listed.out.substr(0, listed.out.find('\n')), nullptr, false);
  EXPECT_EQ(device["ids"], "1209:0001") << listed.out;
  EXPECT_EQ(device["kind"], "dfu");
  EXPECT_EQ(device["bus_id"], "1-1");
  EXPECT_EQ(Final(listed)["devices"], 1);
}

// The whole path: the boot ROM's DFU device takes the loader, leaves the
// bus, and the second stage comes back on the same port under a new device
// number; the upgrade and the read-back then run over its bulk pipes.
TEST_F(LibUsbRunTest, CodeUpgradeThenReadBackThroughTheSecondStage) {
  WriteDefaultFirmware(3);
  const CliRun run = RunLibUsb({"upgrade", "--ptt", fw_ + "fw.ptt", "--verify"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Final(run)["result"], 0);
  EXPECT_EQ(enumerations_, 2u) << "the boot ROM, then the second stage";
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
  const std::string& kernel = partitions_[0].bytes;
  const std::string& rootfs = partitions_[1].bytes;
  EXPECT_TRUE(DataBlock(1) == kernel.substr(0, kBlockSize));
  EXPECT_TRUE(DataBlock(194) == rootfs.substr(kBlockSize, kBlockSize));  // in place of bad block 6
  EXPECT_TRUE(DataBlock(0).compare(0, 0x200, boot_.substr(0, 0x200)) == 0);

  const CliRun read = RunLibUsb({"read", "--range", "ptt"});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  const std::string up = "home/upload_nand/";
  EXPECT_TRUE(dir_.Read(up + "parti_01_kernel") == Padded(kernel, 4 * kBlockSize));
  EXPECT_TRUE(dir_.Read(up + "parti_02_rootfs") == Padded(rootfs, 5 * kBlockSize));
  EXPECT_TRUE(dir_.Read(up + "parti_03_nvram") == Padded(partitions_[2].bytes, 3 * kBlockSize));
}

TEST_F(LibUsbRunTest, UnplugAtTheSecondStageFailsCleanly) {
  // The handset leaves the bus after its 12th loader command: an erase is
  // in flight, with the bulk IN transfer that waits for its answer.
  const CliRun run = UpgradeUnplugged(12, 0);
  ExpectCleanFailure(run);
}

TEST_F(LibUsbRunTest, UnplugAtTheBootRomFailsCleanly) {
  // Pulled at the boot ROM's third 'L' download. A boot that failed shows
  // as a second stage that never comes: the run sits out that whole wait.
  const CliRun run = UpgradeUnplugged(0, 3);
  ExpectCleanFailure(run);
}

// Two handsets on ports 1-1 and 1-2, one run each by its bus id; each run
// takes only the second stage that comes back on its own port. The second
// handset has block 41 bad where the first has 40: each run's findings
// show whose loader it talked to.
TEST_F(LibUsbRunTest, TwoHandsetsByBusId) {
  WriteDefaultFirmware(3);
  std::string second = dir_.File("second.img");
  std::vector<uint32_t> secondBad = {6, 41, 150, 197};
  std::unique_ptr<sim::UsbHandset> a = MakeHandset(image_);
  std::unique_ptr<sim::UsbHandset> b = MakeHandset(second, {}, &secondBad);
  ASSERT_TRUE(a && b);
  CliRun run;
  {
    UmockdevUsb bus;
    bus.Plug("1-1", *a);
    bus.Plug("1-2", *b);
    run = RunOn(bus, {"--device", "1-1", "--device", "1-2", "upgrade", "--ptt", fw_ + "fw.ptt"});
    EXPECT_EQ(bus.Enumerations(), 4u) << "two boot ROMs, two second stages";
  }
  std::string error;
  ASSERT_TRUE(a->Flash().Flush(error) && b->Flash().Flush(error)) << error;
  a.reset();
  b.reset();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, json> results;
  for (const json& line : Lines(run.out)) {
    if (line.value("event", "") == "handset_result") results[line["handset"]] = line;
  }
  ASSERT_EQ(results.size(), 2u) << run.out;
  EXPECT_EQ(results["1-1"]["blocks_ng"], json::array({6, 40}));
  EXPECT_EQ(results["1-2"]["blocks_ng"], json::array({6, 41}));
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
  std::swap(image_, second);
  std::swap(bad_, secondBad);
  EXPECT_EQ(AsSet(BlocksWithData()), kUpgraded);
}

// The second stage comes back on the boot ROM's port after the shortest gap
// a replug takes (USB's 100 ms connect debounce), well within the backend's
// periodic rescan: the backend learns of the removal from libusb's hotplug
// event (udev's, which the testbed sends), lets go of the boot ROM and takes
// the new device.
TEST_F(LibUsbRunTest, SecondStageBackOnTheSamePortSoon) {
  WriteDefaultFirmware(3);
  sim::UsbHandsetOptions options;
  options.stageDelayMs = 100;
  const CliRun run = RunLibUsb({"info"}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(enumerations_, 2u);
}

// A boot ROM that comes up in DFU's application mode: the run detaches it
// and resets its port, which puts it in DFU mode (it comes back as a new
// device, its descriptors changed). That run's own request cannot reach it
// any more and fails; the next run finds the boot ROM in DFU mode.
TEST_F(LibUsbRunTest, ApplicationModeBootRomIsResetIntoDfuMode) {
  sim::UsbHandsetOptions options;
  options.dfu.applicationMode = true;
  std::unique_ptr<sim::UsbHandset> handset = MakeHandset(image_, options);
  ASSERT_TRUE(handset);
  UmockdevUsb bus;
  bus.Plug("1-1", *handset);
  const CliRun detached = RunOn(bus, {"info"});
  EXPECT_EQ(detached.status, 1) << detached.out << detached.err;
  EXPECT_EQ(handset->RomDevice()->State(), sim::DfuState::dfuIDLE) << "the reset never reached the device";
  EXPECT_EQ(bus.WaitForEnumerations(2, 5000), 2u);
  const CliRun run = RunOn(bus, {"info"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Final(run)["chip"]["section"], "EC,F1") << run.out;
}

// A handset whose interface another program holds: a run ends at once,
// and so does the list, each with what holds it and what to do.
TEST_F(LibUsbRunTest, InterfaceHeldByAnotherProgramIsNamed) {
  std::unique_ptr<sim::UsbHandset> handset = MakeHandset(image_);
  ASSERT_TRUE(handset);
  auto romRequests = std::make_shared<std::atomic<int>>(0);
  handset->SetEventSink([romRequests](const json& e) {
    if (e.value("stage", "") == "rom" && e.value("request", "") != "power on") ++*romRequests;
  });
  UmockdevUsb bus;
  bus.HoldInterfaces("1-1");
  bus.Plug("1-1", *handset);
  for (const char* command : {"info", "devices"}) {
    SCOPED_TRACE(command);
    const CliRun run = RunOn(bus, {command});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const json final = Final(run);
    EXPECT_EQ(final.value("error", ""),
              "cannot claim the USB device 1209:0001 on 1-1: another program holds its interface (LIBUSB_ERROR_BUSY)")
        << run.out;
    EXPECT_NE(final.value("detail", "").find("close the program"), std::string::npos) << run.out;
  }
  EXPECT_EQ(*romRequests, 0) << "a boot ROM request reached the device";
}

}  // namespace
}  // namespace tarnoset::test

int main(int argc, char** argv) {
  tarnoset::test::UmockdevUsb::RunUnderPreload(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
