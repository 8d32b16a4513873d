// Whole runs of `tarnoset-cli --usb` through libusb, against the emulator's
// USB handset on an emulated USB of this machine (umockdev: sysfs entries,
// device nodes and usbfs ioctls answered from the handset's model), with
// the flash checked through `handset-sim inspect`.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
  std::unique_ptr<sim::UsbHandset> MakeHandset(const std::string& image, sim::UsbHandsetOptions options = {}) {
    std::string error;
    std::unique_ptr<sim::FlashImage> flash;
    if (std::filesystem::exists(image)) {
      flash = sim::FlashImage::OpenFile(image, true, error);
    } else {
      sim::ChipModel chip;
      EXPECT_TRUE(sim::ParseIdBytes(chipId_, chip.id, nullptr, error)) << error;
      EXPECT_TRUE(sim::ParseGeometry(geometry_, chip.geometry, error)) << error;
      flash = sim::FlashImage::CreateFile(image, chip, bad_, error);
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
                   const std::function<void(sim::UsbHandset&)>& prepare = nullptr) {
    std::unique_ptr<sim::UsbHandset> handset = MakeHandset(image_, options);
    if (!handset) return {};
    if (prepare) prepare(*handset);
    CliRun run;
    {
      UmockdevUsb bus;
      bus.Plug("1-1", *handset);
      run = RunOn(bus, args);
      EXPECT_TRUE(bus.UnknownRequests().empty()) << "usbfs requests that are not emulated";
    }
    std::string error;
    EXPECT_TRUE(handset->Flash().Flush(error)) << error;
    return run;
  }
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

}  // namespace
}  // namespace tarnoset::test

int main(int argc, char** argv) {
  tarnoset::test::UmockdevUsb::RunUnderPreload(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
