#include "core/engine_core.h"

#include <gtest/gtest.h>
#include <thread>

#include "support/recording_view.h"

namespace tarnoset {
namespace {

TEST(EngineCore, StartsIdleWithDefaultSettings) {
  EngineCore core(LinkKind::kSerial);
  EXPECT_EQ(core.Kind(), LinkKind::kSerial);
  EXPECT_EQ(core.Reporter().Kind(), LinkKind::kSerial);
  EXPECT_EQ(core.Result(), 0);
  EXPECT_EQ(core.StopFlag(), 0);
  EXPECT_EQ(core.ErrorMessage(), "");
  // No port listed: the serial engine gets port number 0.
  EXPECT_EQ(core.Settings().comPort, 0);
  EXPECT_EQ(core.Settings().rangeStart, 0u);
  EXPECT_EQ(core.Settings().rangeEnd, 0u);
  EXPECT_EQ(core.Settings().partitionTable.count, 0);
  EXPECT_EQ(core.Reporter().View(), nullptr);
}

TEST(EngineCore, SettersFillTheSettings) {
  test::RecordingView view;
  EngineCore core(LinkKind::kSerial, 3);
  core.BindView(&view);
  core.SetOutputPath("/home/u/upload_nand/upload_range.bin");
  core.SetDebugMode(true);
  core.SetRangeIndex(2);
  core.SetRange(0x20000, 0x5FFFF);
  core.SetBaudChoice(static_cast<int32_t>(BaudChoice::Baud921600));
  core.SetDataFolder("/home/u/upload_nand/");

  const RunSettings& s = core.Settings();
  EXPECT_EQ(s.comPort, 3);
  EXPECT_EQ(s.outputPath, "/home/u/upload_nand/upload_range.bin");
  EXPECT_TRUE(s.debugMode);
  EXPECT_EQ(s.rangeIndex, 2);
  EXPECT_EQ(s.rangeStart, 0x20000u);
  EXPECT_EQ(s.rangeEnd, 0x5FFFFu);
  EXPECT_EQ(s.baudChoice, 2);
  EXPECT_EQ(s.dataFolder, "/home/u/upload_nand/");
  EXPECT_EQ(core.Reporter().View(), &view);
  // The debug flag reaches the reporter: error boxes show.
  EXPECT_TRUE(core.Reporter().DebugMode());
  core.Reporter().ShowErrorBox("x");
  EXPECT_EQ(view.State().messageBoxes.size(), 1u);
  core.SetDebugMode(false);
  EXPECT_FALSE(core.Reporter().DebugMode());
}

TEST(EngineCore, PartitionTableIsCopiedWithAllSixteenSlots) {
  PartitionTable table;
  table.count = 2;
  table.bootNandFileName = "boot_nand.bin";
  table.bootNandFileSize = 0x1234;
  for (int i = 0; i < kMaxPartitions; ++i) {
    table.entries[i] = PartitionEntry::Filled(0xFF);
    table.fileNames[i] = "part" + std::to_string(i) + ".bin";  // beyond count: what an earlier parse left
  }
  table.entries[0].offset = 0x20000;
  table.entries[2].offset = 0;  // the end mark
  EngineCore core(LinkKind::kUsb);
  core.SetPartitionTable(table);
  table.count = 9;  // the window's table may change after Start; the copy does not
  const PartitionTable& copy = core.Settings().partitionTable;
  EXPECT_EQ(copy.count, 2);
  EXPECT_EQ(copy.bootNandFileName, "boot_nand.bin");
  EXPECT_EQ(copy.bootNandFileSize, 0x1234u);
  EXPECT_EQ(copy.entries, table.entries);
  EXPECT_EQ(copy.fileNames, table.fileNames);
  EXPECT_EQ(copy.fileNames[15], "part15.bin");
}

TEST(EngineCore, RequestStopSetsFlagAndResult) {
  EngineCore core(LinkKind::kSerial);
  core.BeginRun();
  core.SetResult(100);
  core.RequestStop();
  EXPECT_EQ(core.StopFlag(), 1);
  EXPECT_TRUE(core.StopRequested());
  EXPECT_EQ(core.Result(), 1);
  // The next run starts clean, with a quiet stop descriptor.
  core.BeginRun();
  EXPECT_EQ(core.StopFlag(), 0);
  EXPECT_EQ(core.Result(), 0);
  EXPECT_FALSE(platform::IsReady(core.StopWaitable()));
}

TEST(EngineCore, AStopBeforeTheFirstRunBeganIsNotLost) {
  // Stop pressed at once after Start: the worker has not reached Run yet.
  EngineCore core(LinkKind::kSerial);
  core.RequestStop();
  core.BeginRun();
  EXPECT_TRUE(core.StopRequested());
  EXPECT_EQ(core.Result(), 1);
  EXPECT_TRUE(platform::IsReady(core.StopWaitable()));
  // It belonged to that run only.
  core.BeginRun();
  EXPECT_FALSE(core.StopRequested());
}

TEST(EngineCore, RequestStopWakesAWaitOnTheStopDescriptor) {
  EngineCore core(LinkKind::kUsb);
  core.BeginRun();
  int32_t resultSeen = -99;
  int32_t flagSeen = -99;
  bool woken = false;
  // The worker blocks with no time limit, as the wait for a handset does: only
  // the stop can end it.
  std::thread worker([&] {
    const platform::Waitable stop = core.StopWaitable();
    bool ready = false;
    woken = platform::WaitForAny(&stop, 1, -1, &ready) && ready;
    resultSeen = core.Result();
    flagSeen = core.StopFlag();
  });
  core.RequestStop();
  worker.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(resultSeen, 1);
  EXPECT_EQ(flagSeen, 1);
}

TEST(EngineCore, ErrorMessageBelongsToTheRun) {
  EngineCore core(LinkKind::kSerial);
  core.SetErrorMessage("打开串口失败！");
  EXPECT_EQ(core.ErrorMessage(), "打开串口失败！");
  // A stop changes the result, never the message an operation wrote.
  core.RequestStop();
  EXPECT_EQ(core.ErrorMessage(), "打开串口失败！");
}

}  // namespace
}  // namespace tarnoset
