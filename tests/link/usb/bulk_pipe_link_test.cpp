// BulkPipeLink through the second-stage bulk driver on the in-process
// backend, over a tiny bulk device of the test's own (echo, or an answer of
// its responder).

#include "link/usb/bulk_pipe_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "common/little_endian.h"
#include "common/stop_signal.h"
#include "driver/bulk_pipes.h"
#include "driver/bulk_test_device.h"
#include "driver/host.h"
#include "link/frame_codec.h"
#include "support/temp_dir.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset {
namespace {

using test::BulkTestDevice;
using ::testing::HasSubstr;

class BulkPipeLinkTest : public ::testing::Test {
 protected:
  // CMD_READ_BLOCK of `units` of `unit` bytes, sent as its exchange sends it:
  // its answer announced first.
  int32_t SendReadBlock(uint32_t units, uint32_t unit) {
    const AnswerStep answer[] = {{units, unit}, {1, static_cast<uint32_t>(kFrameSize)}};
    link_.ExpectAnswer(answer);
    CommandFrame command;
    command.code = CMD_READ_BLOCK;
    command.params = {7, units, unit};
    return link_.SendCommand(command.Pack());
  }
  void SetUp() override { backend_ = &host_.StartBus<usb::InProcessBackend>(); }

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
  BulkPipeLink link_{host_.io(), stop_.Ready()};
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
  std::chrono::steady_clock::duration took{};
  std::thread worker([&] {
    uint8_t buffer[64];
    const auto begin = std::chrono::steady_clock::now();
    result = link_.ReadExact(buffer, sizeof buffer, 60000);
    took = std::chrono::steady_clock::now() - begin;
  });
  device_->WaitForInRequests(asked + 1);
  stop_.Request();
  worker.join();
  EXPECT_EQ(result, kLinkNotDone);
  // Not a measure of speed: a read that waited out its 60 s limit instead.
  EXPECT_LT(took, std::chrono::seconds(30)) << "the stop did not end the read";
  const size_t written = device_->Out().size();
  FrameBytes frame{};
  EXPECT_EQ(link_.SendCommand(frame), kLinkNotDone);
  uint8_t byte;
  EXPECT_EQ(link_.ReadExact(&byte, 1, 60000), kLinkNotDone);
  EXPECT_EQ(device_->Out().size(), written);
}

TEST_F(BulkPipeLinkTest, FrameAndDataPiecesGoBackToBackInTheirOrder) {
  // Each transfer takes a while to end; what is posted goes without waiting.
  device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{30}; };
  PlugAndOpen();
  CommandFrame command;
  command.code = CMD_WRITE_MULTI_PAGE;
  const FrameBytes frame = command.Pack();
  const std::vector<uint8_t> first(65536, 0xA1), second(3392, 0xB2);
  link_.PostCommand(frame);
  link_.PostData(first.data(), first.size());
  link_.PostData(second.data(), second.size());
  // All three reached the device before the frame's end was waited for.
  ASSERT_EQ(device_->Out().size(), 3u);
  EXPECT_EQ(link_.WaitCommand(), kLinkDone);
  EXPECT_EQ(link_.WaitData(), kLinkDone);
  EXPECT_EQ(link_.WaitData(), kLinkDone);
  const std::vector<std::vector<uint8_t>> out = device_->Out();
  EXPECT_EQ(out[0], std::vector<uint8_t>(frame.begin(), frame.end()));
  EXPECT_EQ(out[1], first);
  EXPECT_EQ(out[2], second);
}

TEST_F(BulkPipeLinkTest, WritesThatDoNotEndInTimeAreWithdrawn) {
  device_->outEnd = [](size_t) { return BulkTestDevice::OutEnd{60000}; };
  PlugAndOpen();
  const uint8_t byte = 1;
  // Its own limit.
  EXPECT_EQ(link_.TimedWrite(&byte, 1, 50), kLinkNotDone);
  // Pieces posted and then dropped (a stop between pieces).
  const std::vector<uint8_t> piece(1024, 2);
  link_.PostData(piece.data(), piece.size());
  link_.PostData(piece.data(), piece.size());
  link_.DropData();
  EXPECT_EQ(link_.WaitData(), kLinkNotDone);  // nothing is left posted
  // A stop ends the piece waited for and those behind it.
  link_.PostData(piece.data(), piece.size());
  link_.PostData(piece.data(), piece.size());
  stop_.Request();
  EXPECT_EQ(link_.WaitData(), kLinkNotDone);
  EXPECT_EQ(link_.WaitData(), kLinkNotDone);
  // Nothing was left under way: closing returns at once.
  EXPECT_EQ(link_.ClosePipes(), 0);
}

// The pipes send a posted piece from the caller's own bytes: the link is
// done with them once WaitData or DropData has returned for it, whatever
// ended it. The pieces are freed (and under AddressSanitizer poisoned) at
// once after; the device then goes on with its late ends.
TEST(BulkPipeLinkPieces, AreTheCallersAgainOnceWaitedForOrDropped) {
  enum class End { kTimeLimit, kDeviceGone, kStop, kDropped };
  for (const End end : {End::kTimeLimit, End::kDeviceGone, End::kStop, End::kDropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    orvask::DriverHost host;
    usb::InProcessBackend& backend = host.StartBus<usb::InProcessBackend>();
    auto device = std::make_shared<BulkTestDevice>();
    // The frame ends at once; the pieces would take a minute.
    device->outEnd = [](size_t n) { return BulkTestDevice::OutEnd{n == 0 ? 0u : 60000u}; };
    StopSignal stop;
    BulkPipeLink link(host.io(), stop.Ready());
    const uint32_t port = backend.Plug(device);
    host.kernel().pnp().WaitIdle();
    std::string path;
    ASSERT_EQ(link.FindDlvDevice(&path), 1);
    ASSERT_EQ(link.OpenPipes(path), 0);

    auto first = std::make_unique<std::vector<uint8_t>>(65536, 0xA1);
    auto second = std::make_unique<std::vector<uint8_t>>(4096, 0xB2);
    link.PostCommand(FrameBytes{});
    link.PostData(first->data(), first->size());
    link.PostData(second->data(), second->size());
    ASSERT_EQ(link.WaitCommand(), kLinkDone);
    if (end == End::kDeviceGone) backend.Unplug(port);
    if (end == End::kStop) stop.Request();
    if (end == End::kDropped) {
      link.DropData();
    } else {
      // Past its limit (kTimeLimit), or ended by the removal or the stop.
      EXPECT_EQ(link.WaitData(), kLinkNotDone);
      first.reset();
      EXPECT_EQ(link.WaitData(), kLinkNotDone);
    }
    first.reset();
    second.reset();
    const std::vector<std::vector<uint8_t>> out = device->Out();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], std::vector<uint8_t>(65536, 0xA1));
    EXPECT_EQ(out[2], std::vector<uint8_t>(4096, 0xB2));
    // Whatever is still to come of the device's side finds nothing of them.
    host.kernel().pnp().WaitIdle();
    EXPECT_EQ(link.ClosePipes(), 0);
    host.Shutdown();
  }
}

using StepList = std::vector<std::pair<uint32_t, uint32_t>>;

// What the link posts ahead of an answer of `shape`, as
// IOCTL_PIPE_READ_AHEAD takes it: (count, length) pairs.
StepList Steps(const std::vector<AnswerStep>& shape) {
  const std::vector<uint8_t> bytes = ReadAheadSteps(shape);
  StepList steps;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    steps.emplace_back(LoadLe32(bytes.data() + at), LoadLe32(bytes.data() + at + 4));
  }
  return steps;
}

TEST(ReadAheadSteps, PostWhatThePipeCanTakeInOrder) {
  EXPECT_EQ(Steps({{64, 2112}, {1, 64}}), (StepList{{64, 2112}, {1, 64}}));
  // A step of no reads is left out (no pages; no ECC codes on that link).
  EXPECT_EQ(Steps({{0, 2048}, {1, 64}}), (StepList{{1, 64}}));
  EXPECT_EQ(Steps({{1, 64}, {0, 64}}), (StepList{{1, 64}}));
  // From a read the pipe cannot post on, the answer is read as asked.
  EXPECT_EQ(Steps({{64, 0}, {1, 64}}), StepList{});
  EXPECT_EQ(Steps({{64, 65537}, {1, 64}}), StepList{});
  EXPECT_EQ(Steps({{1, 64}, {1, 65537}}), (StepList{{1, 64}}));
  EXPECT_EQ(Steps({}), StepList{});
}

// A loader that answers CMD_READ_BLOCK with `units` of its P3 bytes (each
// unit's bytes its index plus one) and then a frame; other bytes echo.
BulkTestDevice::Responder ReadBlockAnswer(int units) {
  return [units](std::span<const uint8_t> out) {
    if (out.size() != kFrameSize) return std::vector<uint8_t>(out.begin(), out.end());
    FrameBytes bytes;
    std::copy(out.begin(), out.end(), bytes.begin());
    const CommandFrame command = CommandFrame::Unpack(bytes);
    if (command.code != CMD_READ_BLOCK) return std::vector<uint8_t>(out.begin(), out.end());
    std::vector<uint8_t> answer;
    for (int i = 0; i < units; ++i) answer.insert(answer.end(), command.params[2], static_cast<uint8_t>(i + 1));
    if (units == static_cast<int>(command.params[1])) answer.insert(answer.end(), kFrameSize, 0xAA);
    return answer;
  };
}

TEST_F(BulkPipeLinkTest, AnswerIsReadAheadInTheReadsItComesIn) {
  device_->responder = ReadBlockAnswer(4);
  PlugAndOpen();
  const uint64_t asked = device_->InRequests();
  ASSERT_EQ(SendReadBlock(4, 512), kLinkDone);
  std::vector<uint8_t> unit(512);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(link_.ReadExact(unit.data(), unit.size(), 3000), kLinkDone) << i;
    EXPECT_EQ(unit, std::vector<uint8_t>(512, static_cast<uint8_t>(i + 1))) << i;
  }
  FrameBytes frame{};
  ASSERT_EQ(link_.ReadExact(frame.data(), frame.size(), 3000), kLinkDone);
  FrameBytes expected;
  expected.fill(0xAA);
  EXPECT_EQ(frame, expected);
  // One transfer per piece: the same transfers as read one by one.
  EXPECT_EQ(device_->InRequests() - asked, 5u);
}

TEST_F(BulkPipeLinkTest, AnswerCutShortLeavesNoReadBehind) {
  // Two of four units come, and no frame: the read of the third reaches its
  // limit, and what was posted for the rest is withdrawn, so that the next
  // exchange gets its own answer.
  device_->responder = ReadBlockAnswer(2);
  PlugAndOpen();
  ASSERT_EQ(SendReadBlock(4, 256), kLinkDone);
  std::vector<uint8_t> unit(256);
  ASSERT_EQ(link_.ReadExact(unit.data(), unit.size(), 3000), kLinkDone);
  ASSERT_EQ(link_.ReadExact(unit.data(), unit.size(), 3000), kLinkDone);
  EXPECT_EQ(unit, std::vector<uint8_t>(256, 2));
  EXPECT_EQ(link_.ReadExact(unit.data(), unit.size(), 100), kLinkNotDone);
  const uint8_t byte = 'O';
  ASSERT_EQ(link_.WriteData(&byte, 1), kLinkDone);
  EXPECT_EQ(link_.WaitForByte('O', 1000), kLinkDone);

  // The same answer, but a stop while the third unit is awaited: the wait
  // ends at once and nothing more moves.
  ASSERT_EQ(SendReadBlock(4, 256), kLinkDone);
  ASSERT_EQ(link_.ReadExact(unit.data(), unit.size(), 3000), kLinkDone);
  ASSERT_EQ(link_.ReadExact(unit.data(), unit.size(), 3000), kLinkDone);
  int32_t result = 99;
  std::thread worker([&] { result = link_.ReadExact(unit.data(), unit.size(), 60000); });
  stop_.Request();
  worker.join();
  EXPECT_EQ(result, kLinkNotDone);
  EXPECT_EQ(SendReadBlock(4, 256), kLinkNotDone);
  link_.ClosePipes();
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
    engine.SetProgramFolder(home_.path());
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
  engine.SetProgramFolder(home_.path());
  engine.Reporter().OpenLog();
  EXPECT_EQ(InitSdi(link_, engine, kSdiBase), 255);
  engine.Reporter().CloseLog();
  EXPECT_THAT(home_.Read("dl_log.txt"), HasSubstr("USB send Init_sdi command fail!"));
}

}  // namespace
}  // namespace tarnoset
