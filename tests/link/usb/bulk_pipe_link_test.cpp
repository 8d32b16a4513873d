// BulkPipeLink through the second-stage bulk driver on the in-process
// backend, over a tiny bulk device of the test's own (echo, or an answer of
// its responder).

#include "link/usb/bulk_pipe_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "common/program_folder.h"
#include "common/stop_signal.h"
#include "driver/bulk_pipes.h"
#include "driver/bulk_test_device.h"
#include "driver/host.h"
#include "link/frame_codec.h"
#include "support/temp_dir.h"
#include "usb/in_process_backend.h"

namespace tarnoset {
namespace {

using test::BulkTestDevice;
using ::testing::HasSubstr;

class BulkPipeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &host_.StartBus<usb::InProcessBackend>();
    SetProgramFolder(home_.path());
  }
  void TearDown() override { SetProgramFolder(""); }

  std::string PlugAndOpen() {
    backend_->Plug(device_);
    host_.kernel().pnp().WaitIdle();
    std::string path;
    EXPECT_EQ(link_.FindDlvDevice(&path), 1);
    EXPECT_EQ(link_.OpenPipes(path), 0);
    return path;
  }

  test::TempDir home_;
  orvask::DriverHost host_;
  usb::InProcessBackend* backend_ = nullptr;
  std::shared_ptr<BulkTestDevice> device_ = std::make_shared<BulkTestDevice>();
  StopSignal stop_;
  BulkPipeLink link_{host_.io(), stop_.Fd()};
};

TEST_F(BulkPipeLinkTest, FindsTheDeviceAndCarriesFramesAndData) {
  std::string path;
  EXPECT_EQ(link_.FindDlvDevice(&path), 0);
  PlugAndOpen();
  FrameBytes frame{};
  std::iota(frame.begin(), frame.end(), 1);
  ASSERT_EQ(link_.SendCommand(frame), kLinkDone);
  FrameBytes back{};
  ASSERT_EQ(link_.ReadExact(back.data(), back.size(), 3000), kLinkDone);
  EXPECT_EQ(back, frame);

  std::vector<uint8_t> data(65536);
  std::iota(data.begin(), data.end(), 3);
  ASSERT_EQ(link_.WriteData(data.data(), data.size()), kLinkDone);
  std::vector<uint8_t> read(data.size());
  ASSERT_EQ(link_.ReadExact(read.data(), read.size(), 3000), kLinkDone);
  EXPECT_EQ(read, data);
}

TEST_F(BulkPipeLinkTest, ShortTransfersAreGatheredIntoTheWholeRead) {
  device_->packetsPerTransfer = 1;
  PlugAndOpen();
  std::vector<uint8_t> data(256);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(link_.WriteData(data.data(), data.size()), kLinkDone);
  uint8_t one[128];
  size_t received = 0;
  ASSERT_EQ(link_.TimedRead(one, sizeof one, 3000, &received), kLinkDone);
  EXPECT_EQ(received, 64u);
  std::vector<uint8_t> rest(192);
  ASSERT_EQ(link_.ReadExact(rest.data(), rest.size(), 3000), kLinkDone);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 64));
}

TEST_F(BulkPipeLinkTest, ReadThatGetsNothingEndsAtItsLimitAndLeavesNothingPending) {
  PlugAndOpen();
  uint8_t buffer[64];
  EXPECT_EQ(link_.TimedRead(buffer, sizeof buffer, 100), kLinkNotDone);
  EXPECT_EQ(link_.ReadExact(buffer, sizeof buffer, 100), kLinkNotDone);
  link_.CancelPending();
  // The next exchange gets its own answer.
  const uint8_t byte = 'O';
  ASSERT_EQ(link_.WriteData(&byte, 1), kLinkDone);
  EXPECT_EQ(link_.WaitForByte('O', 1000), kLinkDone);
  const uint8_t other = 'X';
  ASSERT_EQ(link_.WriteData(&other, 1), kLinkDone);
  EXPECT_EQ(link_.WaitForByte('O', 1000), kLinkNotDone);
}

TEST_F(BulkPipeLinkTest, StopEndsTheWaitAndEveryLaterTransfer) {
  PlugAndOpen();
  const uint64_t asked = device_->InRequests();
  int32_t result = 99;
  std::thread worker([&] {
    uint8_t buffer[64];
    result = link_.ReadExact(buffer, sizeof buffer, 60000);
  });
  device_->WaitForInRequests(asked + 1);
  stop_.Request();
  worker.join();
  EXPECT_EQ(result, kLinkNotDone);
  const size_t written = device_->Out().size();
  FrameBytes frame{};
  EXPECT_EQ(link_.SendCommand(frame), kLinkNotDone);
  uint8_t byte;
  EXPECT_EQ(link_.ReadExact(&byte, 1, 60000), kLinkNotDone);
  EXPECT_EQ(device_->Out().size(), written);
}

TEST_F(BulkPipeLinkTest, PipesOpenWriteFirstAndCloseWhateverIsOpen) {
  backend_->Plug(device_);
  host_.kernel().pnp().WaitIdle();
  std::string path;
  ASSERT_EQ(link_.FindDlvDevice(&path), 1);
  EXPECT_EQ(link_.OpenPipes(path + "x"), kWritePipeMissing);

  kernel::FileHandle taken;
  ASSERT_EQ(host_.io().OpenDevice(path + "\\PIPE00", &taken), kernel::STATUS_SUCCESS);
  EXPECT_EQ(link_.OpenPipes(path), kReadPipeMissing);
  // The write pipe stays open (and so cannot be opened again) until ClosePipes.
  kernel::FileHandle probe;
  EXPECT_EQ(host_.io().OpenDevice(path + "\\PIPE01", &probe), bulkpipes::STATUS_SHARING_VIOLATION);
  uint8_t byte = 0;
  EXPECT_EQ(link_.TimedRead(&byte, 1, 10), kLinkClosed);
  EXPECT_EQ(link_.ClosePipes(), 0);
  EXPECT_EQ(host_.io().OpenDevice(path + "\\PIPE01", &probe), kernel::STATUS_SUCCESS);
  probe.Close();
  EXPECT_EQ(link_.TimedWrite(&byte, 1, 10), kLinkClosed);
  EXPECT_EQ(link_.SendCommand(FrameBytes{}), kLinkClosed);

  taken.Close();
  EXPECT_EQ(link_.OpenPipes(path), 0);
  EXPECT_TRUE(link_.PipesOpen());
}

TEST_F(BulkPipeLinkTest, UnpluggedDeviceFailsTheTransfers) {
  PlugAndOpen();
  backend_->Unplug(1);
  host_.kernel().pnp().WaitIdle();
  uint8_t byte = 0;
  EXPECT_EQ(link_.TimedWrite(&byte, 1, 1000), kLinkNotDone);
  EXPECT_EQ(link_.TimedRead(&byte, 1, 1000), kPipeFailed);
  std::string path;
  EXPECT_EQ(link_.FindDlvDevice(&path), 0);
}

// The loader's answer to CMD_INIT_SDI: its magic and the words at 12..56.
std::vector<uint8_t> SdiAnswer(uint16_t magic, int wrongWord) {
  ResponseFrame response;
  response.magic = magic;
  response.code = CMD_INIT_SDI;
  for (int i = 0; i < 12; ++i) {
    // Offset 12 + 4i is result word R3 + i.
    response.words[2 + i] = kSdiBase + static_cast<uint32_t>(i) + (i == wrongWord ? 0x100 : 0);
  }
  const FrameBytes bytes = response.Pack();
  return {bytes.begin(), bytes.end()};
}

TEST_F(BulkPipeLinkTest, SdiCheck) {
  struct Case {
    const char* what;
    bool answers;
    uint16_t magic;
    int wrongWord;
    int32_t result;
    const char* message;
  };
  const Case cases[] = {
      {"the sequence", true, FrameMagic, -1, 0, ""},
      {"word 2 wrong", true, FrameMagic, 2, 4, ""},
      {"the last word wrong", true, FrameMagic, 11, 13, ""},
      {"the first word wrong", true, FrameMagic, 0, 2, ""},
      {"a bad magic", true, 0x1234, 2, 4010, "SDI init return command fail, cmd.header = 0x1234\n"},
      {"no answer", false, FrameMagic, -1, 4000, "Wait for SDI init command response fail!\n"},
  };
  PlugAndOpen();
  for (const Case& c : cases) {
    device_->responder = [&c](std::span<const uint8_t>) {
      return c.answers ? SdiAnswer(c.magic, c.wrongWord) : std::vector<uint8_t>{};
    };
    EngineCore engine(LinkKind::kUsb);
    EXPECT_EQ(InitSdi(link_, engine, kSdiBase), c.result) << c.what;
    EXPECT_EQ(engine.ErrorMessage(), c.message) << c.what;
  }
  const std::vector<std::vector<uint8_t>> sent = device_->Out();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.back().size(), kFrameSize);
  FrameBytes frame;
  std::copy(sent.back().begin(), sent.back().end(), frame.begin());
  const CommandFrame command = CommandFrame::Unpack(frame);
  EXPECT_EQ(command.magic, FrameMagic);
  EXPECT_EQ(command.code, CMD_INIT_SDI);
  EXPECT_EQ(command.params[0], 0u);
  EXPECT_EQ(command.params[1], kSdiBase);

  // Nothing to send it on: the log says so.
  link_.ClosePipes();
  EngineCore engine(LinkKind::kUsb);
  engine.Reporter().OpenLog();
  EXPECT_EQ(InitSdi(link_, engine, kSdiBase), 255);
  engine.Reporter().CloseLog();
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("USB send Init_sdi command fail!"));
}

}  // namespace
}  // namespace tarnoset
