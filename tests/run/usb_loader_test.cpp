// Whole USB runs in-process: UsbLoader over Orvask and the second-stage bulk
// driver on the in-process backend, against the emulator's USB handset.

#include "run/usb_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "link/loader_image.h"
#include "ptt/partition_parser.h"
#include "run/engine_factory.h"
#include "run/usb_run_fixture.h"

namespace tarnoset::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the texts that loading a table would put before the user, so a test can demand that there
// were none.
class NoMessages final : public MessageSink {
 public:
  void Show(const std::string& text, const std::string&, MessageIcon) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

class UsbLoaderTest : public UsbRunTest {
 protected:
  // The demo firmware (boot image and three partitions) in a folder of its own.
  PartitionTable DemoTable() {
    // A copy, because the upgrade test names a file in this folder as its output path and the
    // samples must stay as they are.
    const std::string fw = home_.File("fw/");
    std::filesystem::create_directories(fw);
    // Called once in a test at most: copy_file throws when the target exists already. It throws at
    // a subfolder as well, so the demo folder has to stay flat.
    for (const auto& entry : std::filesystem::directory_iterator(SourcePath("samples/demo"))) {
      std::filesystem::copy_file(entry.path(), fw + entry.path().filename().string());
    }
    PartitionTable table;
    NoMessages messages;
    // EXPECT and not ASSERT, because the fatal kind needs a function that returns void. After a
    // failure the caller goes on with whatever was loaded.
    EXPECT_EQ(LoadPartitionTable(table, fw + "demo.ptt", messages), 0);
    EXPECT_TRUE(messages.shown.empty());
    return table;
  }
  std::string Fw(const std::string& name) { return home_.Read("fw/" + name); }
};

TEST_F(UsbLoaderTest, PreparesOverDfuAndTheSecondStageAndEndsGreen) {
  MakeHandset();
  PowerOn();
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetDebugMode(true);
  ASSERT_EQ(engine.Reporter().OpenLog(), 0);
  EXPECT_EQ(Run(engine, kNoOperation), 0) << engine.ErrorMessage();
  engine.Reporter().CloseLog();

  EXPECT_THAT(view_.StatusTexts(),
              ElementsAre("Searching DFU device...", "get target information...", "send ram loader...",
                          "search usb dlv device...", "Get Flash information!", "Get MangrBlk!"));
  const ViewState s = view_.State();
  EXPECT_EQ(s.barColor, (Rgb{11, 212, 11}));
  EXPECT_EQ(s.barPosition, 100);
  // The handset runs the USB loader image, as it was sent.
  std::vector<uint8_t> image;
  ASSERT_EQ(LoadRamLoaderImage(kUsbLoaderId, image, ""), 0);
  EXPECT_EQ(handset_->StartedImage(), image);
  const RunFindings findings = engine.Findings();
  EXPECT_TRUE(findings.chipIdentified);
  EXPECT_EQ(findings.chip.BlockCount, 1024);
  EXPECT_THAT(findings.badBlocks, ElementsAre(5, 300, 1020));
  const std::string log = home_.Read("dl_log.txt");
  EXPECT_THAT(log, HasSubstr("dfu full path name = \\\\?\\USB#VID_1209&PID_0001#"));
  EXPECT_THAT(log, HasSubstr("Product ID - "));
  EXPECT_THAT(log, HasSubstr("find usb dlv device = \\\\?\\USB#VID_1209&PID_0002#"));
  EXPECT_THAT(log, HasSubstr("Init SDI successfully!"));
}

TEST_F(UsbLoaderTest, CodeUpgradeThenReadBackByTheTable) {
  MakeHandset();
  PowerOn();
  const PartitionTable table = DemoTable();
  {
    UsbLoader engine(host_);
    engine.SetProgramFolder(home_.path());
    engine.SetPartitionTable(table);
    engine.SetDataFolder(table.dataFolder);
    engine.SetOutputPath(home_.File("fw/demo.ptt"));
    engine.SetRangeIndex(0);
    ASSERT_EQ(Run(engine, WorkMode::CodeUpgrade), 0) << engine.ErrorMessage();
  }
  // The kernel partition starts at 0x20000 (block 8) and skips no bad block.
  const std::string kernel = Fw("kernel.bin");
  ASSERT_FALSE(kernel.empty());
  EXPECT_TRUE(DataBlock(8) == kernel.substr(0, kUsbBlockSize));
  EXPECT_FALSE(Erased(0));  // the boot image, last

  // Switched off and on: a second run reads everything back by the table.
  PowerOn();
  const std::string upload = home_.File("upload_nand/");
  std::filesystem::create_directories(upload);
  UsbLoader reader(host_);
  reader.SetProgramFolder(home_.path());
  reader.SetDataFolder(upload);
  reader.SetOutputPath(upload + "upload.ptt");
  reader.SetRangeIndex(0);
  ASSERT_EQ(Run(reader, WorkMode::ReadCode), 0) << reader.ErrorMessage();
  for (const char* name : {"kernel.bin", "rootfs.bin", "config.bin"}) {
    SCOPED_TRACE(name);
    const std::string written = Fw(name);
    std::string read;
    for (const auto& entry : std::filesystem::directory_iterator(upload)) {
      const std::string file = entry.path().filename().string();
      if (file != "upload.ptt" && file != "boot_nand.bin") {
        const std::string bytes = home_.Read("upload_nand/" + file);
        if (bytes.size() >= written.size() && bytes.compare(0, written.size(), written) == 0) read = bytes;
      }
    }
    EXPECT_FALSE(read.empty()) << "no read-back file begins with the image";
  }
}

TEST_F(UsbLoaderTest, EraseOfAnArea) {
  MakeHandset();
  PowerOn();
  // Something in blocks 20..23 first.
  handset_->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) {
    const std::vector<uint8_t> page(2048, 0x00);
    for (uint32_t block = 19; block < 25; ++block) flash.ProgramPages(block * 8, 1, 2048, page.data(), nullptr);
  });
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetRangeIndex(1);
  engine.SetRange(20 * kUsbBlockSize, 24 * kUsbBlockSize - 1);
  ASSERT_EQ(Run(engine, WorkMode::EraseFlash), 0) << engine.ErrorMessage();
  EXPECT_FALSE(Erased(19));
  for (uint32_t block = 20; block < 24; ++block) EXPECT_TRUE(Erased(block)) << block;
  EXPECT_FALSE(Erased(24));
}

TEST_F(UsbLoaderTest, WrongSdiWordEndsTheRun) {
  MakeHandset();
  handset_->WithLock([](sim::NandFlash&, sim::HandsetFaults& faults) { faults.sdiWrongWord = 2; });
  PowerOn();
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetDebugMode(true);
  ASSERT_EQ(engine.Reporter().OpenLog(), 0);
  EXPECT_EQ(Run(engine, WorkMode::CodeUpgrade), kUsbSdiFailed);
  engine.Reporter().CloseLog();
  EXPECT_EQ(engine.ErrorMessage(), "Init SDI fail!\n");
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("Init SDI fail!"));
  const ViewState s = view_.State();
  EXPECT_EQ(s.barColor, (Rgb{255, 10, 10}));
  EXPECT_EQ(s.statusText, "Init SDI fail!\n");
}

TEST_F(UsbLoaderTest, UnplugMidUpgradeFailsAndLeavesBlockZero) {
  MakeHandset();
  // The loader falls silent after its 30th command, as a handset does whose
  // cable is pulled: the run cannot end before the unplug below reaches it.
  handset_->WithLock([](sim::NandFlash&, sim::HandsetFaults& faults) { faults.unplugAfter = 30; });
  PowerOn();
  const PartitionTable table = DemoTable();
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetPartitionTable(table);
  engine.SetDataFolder(table.dataFolder);
  engine.SetRangeIndex(0);
  int32_t result = 0;
  std::thread worker([&] { result = Run(engine, WorkMode::CodeUpgrade); });
  // Halfway through the programming of the partitions (a whole upgrade of
  // the demo firmware takes about 60 commands).
  WaitForLoaderEvents(30);
  backend_->UnplugOccupant(occupant_);
  occupant_ = 0;
  worker.join();
  EXPECT_NE(result, 0);
  EXPECT_EQ(view_.State().barColor, (Rgb{255, 10, 10}));
  EXPECT_FALSE(engine.ErrorMessage().empty());
  // The boot image goes last: block 0 was never written.
  EXPECT_TRUE(Erased(0));
}

TEST_F(UsbLoaderTest, StopWhileLookingForTheDfuDeviceShowsNothing) {
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  int32_t result = 0;
  std::thread worker([&] { result = Run(engine, WorkMode::ReadCode); });
  ASSERT_TRUE(view_.WaitForCall("SetStatusText", std::chrono::seconds(10)));
  engine.RequestStop();
  worker.join();
  EXPECT_EQ(result, kUsbNoDevice);
  EXPECT_EQ(engine.ErrorMessage(), "");
  EXPECT_THAT(view_.StatusTexts(), ElementsAre("Searching DFU device..."));
  EXPECT_NE(view_.State().barColor, (Rgb{255, 10, 10}));
}

TEST_F(UsbLoaderTest, NoDfuDeviceWithinTheWaitEndsTheRunWithItsText) {
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetHandsetWait(300);
  std::promise<int32_t> ended;
  std::future<int32_t> result = ended.get_future();
  std::thread worker([&] { ended.set_value(Run(engine, WorkMode::ReadCode)); });
  const bool endedByItself = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!endedByItself) engine.RequestStop();
  worker.join();
  ASSERT_TRUE(endedByItself) << "the run went on looking for the DFU device";
  EXPECT_EQ(result.get(), kNoHandsetInTime);
  EXPECT_EQ(engine.ErrorMessage(), "no handset answered within 1 s");
  EXPECT_THAT(view_.StatusTexts(), ElementsAre("Searching DFU device...", "no handset answered within 1 s"));
  EXPECT_EQ(view_.State().barColor, (Rgb{255, 10, 10}));
}

// A handset's device that came but will not open (no udev rule, another
// program holds it) ends the wait with what to try, instead of leaving the
// run at "Searching DFU device..." for ever; looks that find nothing wrong
// go on waiting.
TEST_F(UsbLoaderTest, ADeviceThatWillNotOpenEndsTheWaitWithWhatToTry) {
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  engine.SetDebugMode(true);
  ASSERT_EQ(engine.Reporter().OpenLog(), 0);
  std::atomic<int> looks{0};
  engine.SetDeviceProblem([&looks](std::string* message) {
    if (++looks < 3) return false;
    *message = "cannot open the USB device 1209:0001 on 1-4: permission denied; install the udev rules";
    return true;
  });
  std::promise<int32_t> ended;
  std::future<int32_t> result = ended.get_future();
  std::thread worker([&] { ended.set_value(Run(engine, WorkMode::CodeUpgrade)); });
  const bool endedByItself = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!endedByItself) engine.RequestStop();
  worker.join();
  ASSERT_TRUE(endedByItself) << "the run went on looking for the DFU device";
  EXPECT_EQ(result.get(), kUsbOpenFailed);
  engine.Reporter().CloseLog();
  EXPECT_EQ(looks, 3);
  EXPECT_THAT(engine.ErrorMessage(), HasSubstr("permission denied; install the udev rules"));
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("cannot open the USB device 1209:0001 on 1-4"));
  EXPECT_THAT(home_.Read("dl_log.txt"), Not(HasSubstr("no dfu device attached!")));
  // The run's end shows why, as any failed step does.
  EXPECT_THAT(view_.StatusTexts(), ElementsAre("Searching DFU device...", HasSubstr("permission denied")));
  EXPECT_EQ(view_.State().barColor, (Rgb{255, 10, 10}));
}

TEST_F(UsbLoaderTest, StopWhileWaitingForTheSecondStageEndsTheWaitAtOnce) {
  sim::UsbHandsetOptions options;
  options.noSecondStage = true;
  MakeHandset(options);
  PowerOn();
  UsbLoader engine(host_);
  engine.SetProgramFolder(home_.path());
  int32_t result = 0;
  std::thread worker([&] { result = Run(engine, WorkMode::CodeUpgrade); });
  ASSERT_TRUE(view_.WaitForCall("SetStatusText(search usb dlv device...)", std::chrono::seconds(20)));
  engine.RequestStop();
  worker.join();
  EXPECT_EQ(result, kResultStopped);
  EXPECT_NE(view_.State().barColor, (Rgb{255, 10, 10}));
  EXPECT_EQ(view_.StatusTexts().back(), "search usb dlv device...");
}

// A boot ROM that refuses the loader cannot start a second stage: the run
// ends at once with the load's own text instead of searching for ~51 s.
TEST_F(UsbLoaderTest, FailedLoaderTransferEndsTheRunAtOnce) {
  // The target information takes eight DNLOADs ('P', 'V', 'Q', 'D', each a
  // block and the zero-length block), 'S' two; the first 'L' is hit.
  const struct Case {
    const char* name;
    sim::DfuFault::Action action;
  } cases[] = {{"DNLOAD error", sim::DfuFault::Action::kDfuError}, {"DNLOAD stall", sim::DfuFault::Action::kStall}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UsbHandsetOptions options;
    options.dfu.faults.push_back({c.action, 1 /* DFU_DNLOAD */, true, 10, 0});
    MakeHandset(options);
    PowerOn();
    UsbLoader engine(host_);
    engine.SetProgramFolder(home_.path());
    engine.SetDebugMode(true);
    ASSERT_EQ(engine.Reporter().OpenLog(), 0);
    std::promise<int32_t> ended;
    std::future<int32_t> result = ended.get_future();
    std::thread worker([&] { ended.set_value(Run(engine, WorkMode::CodeUpgrade)); });
    const bool endedByItself = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!endedByItself) engine.RequestStop();
    worker.join();
    ASSERT_TRUE(endedByItself) << "the run searched for a second stage after the load failed";
    EXPECT_EQ(result.get(), kUsbLoadFailed);
    engine.Reporter().CloseLog();
    EXPECT_THAT(engine.ErrorMessage(), HasSubstr("\nError during load command, error code = #305"));
    EXPECT_THAT(view_.StatusTexts(), Not(Contains("search usb dlv device...")));
    EXPECT_THAT(view_.StatusTexts().back(), HasSubstr("Error during load command"));
    EXPECT_EQ(view_.State().barColor, (Rgb{255, 10, 10}));
    EXPECT_THAT(home_.Read("dl_log.txt"), Not(HasSubstr("Get Dlv full name")));
    EXPECT_TRUE(handset_->StartedImage().empty());
    backend_->UnplugOccupant(occupant_);
    occupant_ = 0;
    view_.ClearCalls();
  }
}

TEST_F(UsbLoaderTest, EngineWithoutDriversReportsTheMissingLinks) {
  UsbLoader engine(nullptr);
  engine.SetProgramFolder(home_.path());
  engine.SetDebugMode(true);
  ASSERT_EQ(engine.Reporter().OpenLog(), 0);
  EXPECT_EQ(Run(engine, WorkMode::ReadCode), kUsbNoDevice);
  engine.Reporter().CloseLog();
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("USB dfu or dlv handle error!"));
  EXPECT_TRUE(view_.StatusTexts().empty());
}

TEST_F(UsbLoaderTest, FactoryMakesTheUsbEngineFromTheRequest) {
  RunRequest request;
  request.link = LinkKind::kUsb;
  std::string error;
  // One request is changed step by step, and each refusal has its own text, so a check that was
  // skipped or came in the wrong order would show.
  EXPECT_EQ(MakeEngine(request, &error), nullptr);
  EXPECT_EQ(error, "no USB backend was chosen for the run");
  request.usbBackend = "usbip";
  EXPECT_EQ(MakeEngine(request, &error), nullptr);
  EXPECT_EQ(error, "no USB backend named 'usbip' (usbip:HOST:PORT or libusb)");
  // Beside other runs on the backend a handset is known by its port only.
  request.usbBackend = "libusb";
  request.usbDevice = "1209:0001";
  request.usbSharedBackend = true;
  EXPECT_EQ(MakeEngine(request, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("told apart by their bus id (the port path), not by 1209:0001"));
  // Undone because a shared backend does not accept a VID:PID, which the request below uses.
  request.usbSharedBackend = false;

  // The caller's host; a VID:PID picks the boot ROM.
  request.usbHost = host_;
  request.usbDevice = "1209:0001";
  request.rangeIndex = 3;
  const std::unique_ptr<Engine> engine = MakeEngine(request, &error);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Kind(), LinkKind::kUsb);
  EXPECT_EQ(engine->Settings().rangeIndex, 3);
}

TEST_F(UsbLoaderTest, DeviceSelectorPicksTheBootRomByItsIds) {
  sim::UsbHandsetOptions options;
  options.dfu.productId = 0x0007;
  MakeHandset(options);
  PowerOn();
  // A boot ROM of other IDs is passed over; the stop ends the wait.
  UsbLoader other(host_, "1209:0001");
  other.SetProgramFolder(home_.path());
  int32_t result = 0;
  std::thread worker([&] { result = Run(other, kNoOperation); });
  ASSERT_TRUE(view_.WaitForCall("SetStatusText", std::chrono::seconds(10)));
  other.RequestStop();
  worker.join();
  EXPECT_EQ(result, kUsbNoDevice);
  EXPECT_TRUE(handset_->StartedImage().empty());

  UsbLoader mine(host_, "1209:0007");

  mine.SetProgramFolder(home_.path());
  EXPECT_EQ(Run(mine, kNoOperation), 0) << mine.ErrorMessage();
}

}  // namespace
}  // namespace tarnoset::test
