// Two driver hosts in one process, as several handsets on USB run side by
// side: each loaded driver has its own trace channel, writer and collector,
// and the hosts load and unload in any order.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/host.h"
#include "driver/trace.h"
#include "kernel/clock.h"
#include "sim/dfu/dfu_device.h"
#include "support/temp_dir.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset::orvask {
namespace {

using namespace kernel;

struct TracedHost {
  explicit TracedHost(const std::string& traceFile) : host(Options(traceFile)) {}
  HostOptions Options(const std::string& traceFile) {
    HostOptions options;
    options.clock = &clock;
    options.traceFile = traceFile;
    return options;
  }
  ManualClock clock;
  DriverHost host;
};

std::vector<std::string> Messages(const test::TempDir& dir, const std::string& name) {
  const std::string bytes = dir.Read(name);
  std::vector<std::string> lines;
  for (const TraceRecord& r : ParseTraceRecords({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) {
    lines.push_back(r.message);
  }
  return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class TwoHosts : public ::testing::TestWithParam<bool> {};

// The first host gets a device while both are up; the one left after the
// first unload gets one more, so each trace tells its own host's story and a
// host's unload must not end the other's channel.
TEST_P(TwoHosts, EachTracesToItsOwnFileAndUnloadsInAnyOrder) {
  const bool reverse = GetParam();
  test::TempDir dir;
  auto a = std::make_unique<TracedHost>(dir.File("a.bin"));
  auto b = std::make_unique<TracedHost>(dir.File("b.bin"));
  ASSERT_EQ(a->host.loadStatus(), STATUS_SUCCESS);
  ASSERT_EQ(b->host.loadStatus(), STATUS_SUCCESS);
  ASSERT_EQ(a->host.traceStatus(), STATUS_SUCCESS);
  ASSERT_EQ(b->host.traceStatus(), STATUS_SUCCESS);
  DriverObject* driverA = a->host.driver();
  DriverObject* driverB = b->host.driver();
  EXPECT_NE(&TraceOf(driverA), &TraceOf(driverB));

  auto& busA = a->host.StartBus<usb::InProcessBackend>();
  auto& busB = b->host.StartBus<usb::InProcessBackend>();
  busA.Plug(std::make_shared<sim::DfuDevice>(sim::DfuDeviceOptions{}));
  a->host.kernel().pnp().WaitIdle();
  EXPECT_EQ(a->host.Interfaces().size(), 1u);
  EXPECT_TRUE(b->host.Interfaces().empty());

  TracedHost& first = reverse ? *b : *a;
  TracedHost& second = reverse ? *a : *b;
  usb::InProcessBackend& secondBus = reverse ? busA : busB;
  first.host.Shutdown();
  TraceChannel& left = TraceOf(second.host.driver());
  EXPECT_TRUE(DebugPrintActive(left));
  secondBus.Plug(std::make_shared<sim::DfuDevice>(sim::DfuDeviceOptions{}));
  second.host.kernel().pnp().WaitIdle();
  DebugPrintMsg(left, "still here");
  second.host.Shutdown();
  EXPECT_FALSE(DebugPrintActive(TraceOf(driverA)));
  EXPECT_FALSE(DebugPrintActive(TraceOf(driverB)));
  EXPECT_EQ(a->host.kernel().pool().Outstanding(), 0u);
  EXPECT_EQ(b->host.kernel().pool().Outstanding(), 0u);

  const std::vector<std::string> traceA = Messages(dir, "a.bin");
  const std::vector<std::string> traceB = Messages(dir, "b.bin");
  for (const auto* trace : {&traceA, &traceB}) {
    ASSERT_GE(trace->size(), 4u);
    EXPECT_EQ(trace->front(), "DebugPrint logging started");
    EXPECT_EQ(trace->back(), "DebugPrint logging ended");
    EXPECT_EQ(Count(*trace, "DebugPrint logging started"), 1u);
    EXPECT_EQ(Count(*trace, "UsbUnload"), 1u);
  }
  // A's device, and in the same order B's late one: each in its own trace.
  EXPECT_EQ(Count(traceA, "AddDevice"), reverse ? 2u : 1u);
  EXPECT_EQ(Count(traceB, "AddDevice"), reverse ? 0u : 1u);
  EXPECT_EQ(Count(reverse ? traceA : traceB, "still here"), 1u);
  EXPECT_EQ(Count(reverse ? traceB : traceA, "still here"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Order, TwoHosts, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& order) {
  return order.param ? "ReverseOrder" : "SameOrder";
});

}  // namespace
}  // namespace tarnoset::orvask
