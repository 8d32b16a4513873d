// The trace formatter's conversions and the channel's writer thread with and
// without a collector.

#include "driver/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kernel/debug_print_collector.h"
#include "kernel/kernel.h"
#include "support/temp_dir.h"

namespace tarnoset::orvask {
namespace {

using namespace kernel;

// The span points into the initializer list, which lives until the end of the call, so no argument
// is copied.
std::string Fmt(std::string_view format, std::initializer_list<TraceArg> args = {}) {
  return FormatTrace(format, std::span<const TraceArg>(args.begin(), args.size()));
}

TEST(TraceFormat, Conversions) {
  const UnicodeString counted = MakeUnicode("counted");
  // The zero in the middle shows that a counted string ends at its length or at the first zero,
  // whichever comes first.
  const char16_t withZero[] = {u'a', u'b', 0, u'c'};
  struct Case {
    const char* format;
    std::vector<TraceArg> args;
    const char* want;
  };
  // Hex output is padded with zeros to full size, and a width keeps the low digits: %7x of
  // FEDCBA98 gives EDCBA98. Widths above the full size add nothing, and a negative one is ignored.
  // %c uses the low byte, so 0x141 prints as A. An unknown conversion prints its own letter and
  // takes no argument, and an unfinished one at the end prints nothing.
  const Case cases[] = {
      {"%x", {0x1A}, "0000001A"},
      {"%2x", {0x181}, "81"},
      {"%7x", {0xFEDCBA98u}, "EDCBA98"},
      {"%8x", {0xAB}, "000000AB"},
      {"%12x", {0xAB}, "000000AB"},
      {"%*x", {3, 0xABCD}, "BCD"},
      {"%*x", {-4, 0xABCD}, "0000ABCD"},
      {"%d %i", {-5, 2147483647}, "-5 2147483647"},
      {"%d", {-2147483647 - 1}, "-2147483648"},
      {"%u", {0xFFFFFFFFu}, "4294967295"},
      {"%d", {0x100000005LL}, "5"},
      {"%c%C", {0x141, 0x2042}, "AB"},
      {"%L", {0x0123456789ABCDEFULL}, "0123456789ABCDEF"},
      {"%l", {0x1FULL}, "000000000000001F"},
      {"%10L", {0x0123456789ABCDEFULL}, "6789ABCDEF"},
      {"%4L", {0x0123456789ABCDEFULL}, "CDEF"},
      {"%20L", {0x0123456789ABCDEFULL}, "0123456789ABCDEF"},
      {"%D", {-1234567890123LL}, "-1234567890123"},
      {"%D", {static_cast<long long>(0x8000000000000000ULL)}, "-9223372036854775808"},
      {"[%s]", {"text"}, "[text]"},
      {"[%2s]", {"text"}, "[te]"},
      {"[%S]", {u"wide\u0141"}, "[wideA]"},
      {"[%3S]", {u"wide"}, "[wid]"},
      {"[%T]", {counted}, "[counted]"},
      {"[%T]", {TraceArg::Counted(withZero, 4)}, "[ab]"},
      {"[%T]", {TraceArg::Counted(withZero, 1)}, "[a]"},
      {"100%% %q", {}, "100% q"},
      {"%05d", {7}, "05d"},
      {"end%", {}, "end"},
      {"end%12", {}, "end"},
      // Missing or mistyped arguments print nothing or zero.
      {"%x %s %d", {}, "00000000  0"},
      {"[%s][%x]", {5, "text"}, "[][00000000]"},
      {"[%s]", {static_cast<const char*>(nullptr)}, "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTrace(c.format, c.args), c.want) << c.format;
  }
}

TEST(TraceFormat, LongMessagesAreCutTo99CharactersAndEndWithNul) {
  const std::string text(150, 'x');
  char buffer[kTraceBufferSize];
  // The filler proves that the NUL at index 99 was written by the formatter and was not there
  // before.
  std::memset(buffer, '#', sizeof buffer);
  // The returned length leaves out the NUL.
  EXPECT_EQ(FormatTrace(buffer, text, {}), 99u);
  EXPECT_EQ(buffer[99], '\0');
  EXPECT_EQ(std::string(buffer), std::string(99, 'x'));
  // A conversion that would run past the end stops at the same place.
  EXPECT_EQ(Fmt(std::string(95, '.') + "%x", {0x12345678}), std::string(95, '.') + "1234");
  // 98 dots leave room for one character of the string.
  EXPECT_EQ(Fmt(std::string(98, '.') + "%s", {"abc"}).size(), 99u);
}

TEST(TraceFormat, RequestNames) {
  auto irp = [](uint8_t major, uint8_t minor, uint32_t relation = 0, uint32_t type = 0, uint32_t state = 0) {
    return TraceIrp{major, minor, relation, type, state};
  };
  struct Case {
    TraceIrp irp;
    const char* want;
  };
  // A known code prints its name and an unknown one eight hex digits, at the major, minor and
  // relation level alike. The minor code matters just for some majors: IRP_MJ_CREATE with minor 5
  // prints the major name alone.
  const Case cases[] = {
      {irp(IRP_MJ_PNP, IRP_MN_START_DEVICE), "IRP_MJ_PNP:IRP_MN_START_DEVICE"},
      {irp(IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), "IRP_MJ_PNP:IRP_MN_SURPRISE_REMOVAL"},
      {irp(IRP_MJ_PNP, 0x0D), "IRP_MJ_PNP:Nowt"},
      {irp(IRP_MJ_PNP, 0x18), "IRP_MJ_PNP:IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
      {irp(IRP_MJ_PNP, 0x19), "IRP_MJ_PNP:00000019"},
      {irp(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, RemovalRelations),
       "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS RemovalRelations"},
      {irp(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, 9), "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS 00000009"},
      {irp(IRP_MJ_POWER, IRP_MN_SET_POWER, 0, SystemPowerStateType, PowerSystemWorking),
       "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power PowerSystemWorking"},
      {irp(IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, DevicePowerStateType, PowerDeviceD3),
       "IRP_MJ_POWER:IRP_MN_QUERY_POWER Query Power PowerDeviceD3"},
      {irp(IRP_MJ_POWER, IRP_MN_WAIT_WAKE), "IRP_MJ_POWER:IRP_MN_WAIT_WAKE"},
      {irp(IRP_MJ_SYSTEM_CONTROL, IRP_MN_REGINFO_EX), "IRP_MJ_SYSTEM_CONTROL:IRP_MN_REGINFO_EX"},
      {irp(IRP_MJ_SYSTEM_CONTROL, 0x0A), "IRP_MJ_SYSTEM_CONTROL:0000000A"},
      {irp(IRP_MJ_CREATE, 5), "IRP_MJ_CREATE"},
      {irp(IRP_MJ_DEVICE_CONTROL, 0), "IRP_MJ_DEVICE_CONTROL"},
      {irp(0x1C, 0), "0000001C"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt("%I", {c.irp}), c.want) << c.want;

  // From a real request's current stack location.
  Kernel kernel;
  Irp* request = IoAllocateIrp(kernel, 1);
  request->Stack[0].MajorFunction = IRP_MJ_PNP;
  request->Stack[0].MinorFunction = IRP_MN_STOP_DEVICE;
  // The request has one stack location, index 0, and was not sent to a driver, so the test selects
  // the location itself.
  request->CurrentLocation = 0;
  EXPECT_EQ(Fmt("PnP %I", {request}), "PnP IRP_MJ_PNP:IRP_MN_STOP_DEVICE");
  request->CurrentLocation = 1;  // no current location: nothing to name
  // Fields of zero print this name because IRP_MJ_CREATE is code 0.
  EXPECT_EQ(Fmt("%I", {request}), "IRP_MJ_CREATE");
  IoFreeIrp(request);
}

class TraceChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Some tests close the channel themselves and one has no writer thread, so closing must work
    // again and on an inactive channel. It comes before the collector is removed and the pool is
    // counted, because the writer may still hold records.
    DebugPrintClose(channel);
    RemoveDebugPrintCollector(kernel);
    EXPECT_EQ(kernel.pool().Outstanding(), 0u);
  }
  std::vector<TraceRecord> Records() {
    const std::string bytes = dir.Read("trace.bin");
    return ParseTraceRecords({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const TraceRecord& r : Records()) messages.push_back(r.message);
    return messages;
  }

  test::TempDir dir;
  ManualClock clock;
  // The kernel keeps using the clock by address, so clock is declared before it and destroyed
  // after it.
  Kernel kernel{KernelOptions{&clock}};
  TraceChannel channel;
};

TEST_F(TraceChannelTest, RecordsReachTheCollectorWithTimeNameAndMessage) {
  ASSERT_EQ(InstallDebugPrintCollector(kernel, dir.File("trace.bin")), STATUS_SUCCESS);
  // The clock moves before the channel opens, so that the first record carries this time.
  clock.AdvanceMs(1500);  // 2024-01-01 00:00:01.500
  DebugPrintInit(channel, kernel, "Usb checked");
  DebugPrint(channel, "value %x", 0x1A);
  DebugPrintMsg(channel, "plain");
  // Closing writes what is still queued, so the file can be read without advancing the clock.
  DebugPrintClose(channel);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"DebugPrint logging started", "value 0000001A", "plain",
                                                  "DebugPrint logging ended"}));
  const std::vector<TraceRecord> records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(FormatTraceRecord(records[0]), "2024-01-01 00:00:01.500 Usb checked: DebugPrint logging started");
  // 2024-01-01 was a Monday, and days count from Sunday as 0.
  EXPECT_EQ(records[0].weekday, 1);
  // The payload as written: 16 bytes of time, the name and the message with their NULs.
  const std::string bytes = dir.Read("trace.bin");
  // The name takes 11 characters and a NUL, the message 26 and a NUL: 12 + 27 = 39 bytes after the
  // time.
  const std::string first = bytes.substr(0, 16 + 12 + 27);
  // The year comes first, low byte first: 0x07E8 is 2024, followed by month 1. The explicit length
  // keeps the embedded zero.
  EXPECT_EQ(first.substr(0, 4), std::string("\xE8\x07\x01\x00", 4));
  EXPECT_EQ(first.substr(16), std::string("Usb checked\0DebugPrint logging started\0", 39));
}

TEST_F(TraceChannelTest, WriterDrainsTheQueueAboutEverySecond) {
  ASSERT_EQ(InstallDebugPrintCollector(kernel, dir.File("trace.bin")), STATUS_SUCCESS);
  DebugPrintInit(channel, kernel, "Usb checked");
  // The writer must already be in its wait; otherwise it could pick up the next message in its
  // first pass and the check for an empty file would fail by chance.
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);
  DebugPrint(channel, "first");
  EXPECT_TRUE(Messages().empty());  // queued: the writer is not woken by it
  clock.AdvanceMs(1000);
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);  // back in its wait, the queue written
  EXPECT_EQ(Messages(), (std::vector<std::string>{"DebugPrint logging started", "first"}));
}

TEST_F(TraceChannelTest, WithoutACollectorTheWriterGivesUpAfter300Waits) {
  DebugPrintInit(channel, kernel, "Usb checked");
  EXPECT_TRUE(DebugPrintActive(channel));
  int waits = 0;
  while (DebugPrintActive(channel) && waits < 400) {
    kernel.dispatcher().WaitForBlockedTimedWaiters(1);
    clock.AdvanceMs(1000);
    ++waits;
    // Leaves before another wait for a blocked writer, which would not return once the writer has
    // ended.
    if (waits == 300) break;
  }
  // After the 300th wait the writer ends by itself; nothing more is queued.
  while (DebugPrintActive(channel)) std::this_thread::yield();
  // A writer that gave up early would have left the loop with a smaller count.
  EXPECT_EQ(waits, 300);
  DebugPrint(channel, "dropped");
  // One allocation left means that the queued records were freed and the dropped message allocated
  // nothing.
  EXPECT_EQ(kernel.pool().Outstanding(MakeTag("Wdm ")), 1u);  // the name copy, until close
}

// The writer keeps trying to reach a collector for 300 s, and a driver that
// works meanwhile must not keep every record until then: the queue keeps the
// newest, and the collector, once there, learns how many went.
TEST_F(TraceChannelTest, WhileTheCollectorIsMissingTheQueueKeepsOnlyTheNewestRecords) {
  DebugPrintInit(channel, kernel, "Usb checked");
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);  // its first attempt failed
  const size_t extra = 500;
  for (size_t i = 0; i < kMaxQueuedTraceRecords + extra; ++i) DebugPrint(channel, "request %u", i);
  // The records and the name copy.
  EXPECT_EQ(kernel.pool().Outstanding(MakeTag("Wdm ")), kMaxQueuedTraceRecords + 1);

  ASSERT_EQ(InstallDebugPrintCollector(kernel, dir.File("trace.bin")), STATUS_SUCCESS);
  for (int wait = 0; wait < 21; ++wait) {  // to the next attempt, then one drain
    clock.AdvanceMs(1000);
    kernel.dispatcher().WaitForBlockedTimedWaiters(1);
  }
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), kMaxQueuedTraceRecords + 1);
  // "logging started" and the first 500 requests went.
  EXPECT_EQ(messages.front(), "DebugPrint: 501 messages dropped");
  EXPECT_EQ(messages[1], "request " + std::to_string(extra));
  EXPECT_EQ(messages.back(), "request " + std::to_string(kMaxQueuedTraceRecords + extra - 1));
}

TEST_F(TraceChannelTest, CloseWhileTheWriterWaitsForTheCollectorEndsItAtOnce) {
  DebugPrintInit(channel, kernel, "Usb checked");
  DebugPrint(channel, "never written");
  kernel.dispatcher().WaitForBlockedTimedWaiters(1);
  // The clock stands still, so closing has to wake the writer itself. TearDown then checks that
  // the unwritten message was freed.
  DebugPrintClose(channel);
  EXPECT_FALSE(DebugPrintActive(channel));
}

TEST_F(TraceChannelTest, NoThreadMeansNoChannel) {
  kernel.FailNextThreadCreation();
  DebugPrintInit(channel, kernel, "Usb checked");
  EXPECT_FALSE(DebugPrintActive(channel));
  DebugPrint(channel, "dropped");
  // The name copy must be released too when no thread can be created.
  EXPECT_EQ(kernel.pool().Outstanding(), 0u);
}

TEST_F(TraceChannelTest, NoMemoryForTheFormatBufferQueuesANoticeInstead) {
  ASSERT_EQ(InstallDebugPrintCollector(kernel, dir.File("trace.bin")), STATUS_SUCCESS);
  DebugPrintInit(channel, kernel, "Usb checked");
  // The fault is limited to the size of the format buffer, so the smaller allocation for the
  // notice still succeeds. It is set after DebugPrintInit, which allocates with the same tag.
  kernel.pool().FailAllocations(MakeTag("Wdm "), 0, 1, kTraceBufferSize);
  DebugPrint(channel, "lost %d", 1);
  kernel.pool().FailAllocations(MakeTag("Wdm "), 0, 1);  // the record itself
  // This message needs no format buffer; without memory for its record it is lost and no notice
  // replaces it.
  DebugPrintMsg(channel, "also lost");
  DebugPrintClose(channel);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"DebugPrint logging started", "DebugPrint: Could not allocate buffer",
                                                  "DebugPrint logging ended"}));
}

TEST(TraceRecords, ParserDropsACutLastRecord) {
  std::string bytes(16, '\0');
  // The explicit length keeps both NULs: 11 + 1 + 3 + 1 = 16 bytes.
  bytes += std::string("Usb checked\0one\0", 16);
  // The second record ends within its name, with neither a NUL nor a message, so it is counted as
  // truncated and not returned.
  bytes += std::string(16, '\0') + "Usb checked";
  size_t truncated = 0;
  const auto records = ParseTraceRecords({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &truncated);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "one");
  EXPECT_EQ(truncated, 1u);
}

}  // namespace
}  // namespace tarnoset::orvask
