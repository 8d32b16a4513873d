// The device lifecycle: start, stop and removal in the PnP manager's order,
// usage references that let a stop wait, resource lists, capabilities, text,
// power and system control.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "orvask_fixture.h"

namespace tarnoset::orvask::test {
namespace {

using namespace kernel;

// The tests drive the driver through PnP requests (start, stop, query, cancel, remove, surprise
// removal) and check what open handles and new requests see in each state. Requests reach it
// through the PnP manager, except for SendToFdo, which addresses the driver's device directly. Two
// fields of the device extension recur: IoBlocked, which makes requests fail as not connected, and
// Started. The extension has to be read while the device exists, so the trace, which includes the
// unload, is fetched last. Order within the trace is what proves that one step waited for another.
class Lifecycle : public OrvaskTest {
 protected:
  Reply Call(FileHandle& handle, uint32_t code, std::vector<uint8_t> in = {}, size_t out = 0) {
    return Ioctl(handle, code, in, out);
  }
  PnpManager& pnp() { return kernel().pnp(); }
  // A line that is not found gives lines.size(), which is larger than any real index, so a
  // comparison of positions also needs a check that the line exists.
  size_t Index(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  // A Plug and Play request sent straight to the driver's device, as another
  // component of the system may send one.
  NTSTATUS SendToFdo(uint8_t minor) {
    Event done(kernel(), NotificationEvent, false);
    IoStatusBlock status;
    // The device control call serves only to obtain a request tied to the event and status block;
    // its code 0 is never used, because the stack location is rewritten as a PnP request below.
    Irp* irp = IoBuildDeviceIoControlRequest(0, Fdo(), nullptr, 0, nullptr, 0, false, &done, &status);
    IoStackLocation* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    // PnP requests start out as not supported, so one that no driver handles can be told from one
    // that succeeded.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCallDriver(Fdo(), irp);
    // The event and status block live on this stack frame, so the function must not return before
    // the request completes.
    KeWaitForSingleObject(done, nullptr);
    // The result is read from the status block because the request packet no longer belongs to the
    // caller once it has completed.
    return status.Status;
  }
};

TEST_F(Lifecycle, StartingTraceFromEntryToUnload) {
  Plug();
  // The debugger text is copied before FinishAndReadTrace takes the device and driver down.
  const std::string debugger = Debugger();
  const auto trace = FinishAndReadTrace();
  EXPECT_NE(debugger.find("\nORVASK Version 1.0.6.10"), std::string::npos);
  ASSERT_GE(trace.size(), 10u);
  EXPECT_EQ(trace[0], "DebugPrint logging started");
  EXPECT_EQ(trace[1], "RegistryPath is \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Orvask");
  EXPECT_EQ(trace[2], "DriverEntry completed");
  EXPECT_EQ(trace[3], "AddDevice");
  EXPECT_EQ(trace[4].rfind("FDO is ", 0), 0u);
  // Seven characters of prefix and eight hexadecimal digits make 15. The address itself varies, so
  // only its width is checked.
  EXPECT_EQ(trace[4].size(), 15u);
  EXPECT_EQ(trace[5], "Symbolic Link Name is \\??\\USB#VID_1209&PID_0001#1#{2a0bb37d-7676-4393-b666-7dc30a9f51e9}");
  EXPECT_EQ(trace[6], "PnP IRP_MJ_PNP:IRP_MN_START_DEVICE");
  EXPECT_EQ(trace[7], "PnpStartDeviceHandler");
  EXPECT_EQ(trace[8], "ForwardIrpAndWait");
  EXPECT_EQ(trace[9], "PnpStartDeviceHandler: post-processing");
  EXPECT_EQ(trace[10], "RetrieveResources: No allocated translated resources");
  // Removal is looked for anywhere, since the lines before it are not fixed; only the last two
  // lines of the trace have set places.
  EXPECT_TRUE(TraceHas(trace, "PnpRemoveDeviceHandler"));
  EXPECT_EQ(trace[trace.size() - 2], "UsbUnload");
  EXPECT_EQ(trace.back(), "DebugPrint logging ended");
}

TEST_F(Lifecycle, QueryRemoveIsRefusedWhileAHandleIsOpen) {
  Plug();
  FileHandle handle = Open();
  // The manager asks first and sends the removal only if the driver agrees. The open handle makes
  // the driver say no.
  EXPECT_EQ(pnp().Remove(Pdo()), STATUS_UNSUCCESSFUL);
  // Refused and cancelled: the device still works.
  EXPECT_EQ(Call(handle, IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).bytes, 18u);
  handle.Close();
  EXPECT_EQ(pnp().Remove(Pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(host_.Interfaces().empty());
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "PnpQueryRemoveDeviceHandler: 1 handles still open"));
  // Whole lines are counted, so the longer line about open handles is not included. The two are
  // the refused query and the one accepted after the close.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "PnpQueryRemoveDeviceHandler"), 2);
  EXPECT_TRUE(TraceHas(trace, "PnpRemoveDeviceHandler"));
}

TEST_F(Lifecycle, StopWaitsForTheDownloadInProgressWhoseResultComesFirst) {
  sim::DfuDeviceOptions options;
  // The first download is held for 3000 ms of simulated time, which keeps one request in progress
  // for as long as the test needs.
  options.faults = {{sim::DfuFault::Action::kDelay, DFU_DNLOAD, true, 0, 1, 3000}};
  Plug(options);
  FileHandle handle = Open();
  Reply download;
  // The call blocks until the clock moves, so it needs a thread of its own.
  std::thread caller([&] {
    download = Call(handle, IOCTL_DFU_DNLOAD, DfuTransferInput(0, Config(), std::vector<uint8_t>{1, 2, 3, 4}));
  });
  // The simulated clock moves only when the test advances it, so this equals the deadline that the
  // delayed download waits for, whichever thread gets there first.
  const int64_t answer = clock.Now() + 3000 * kUnitsPerMs;
  // Once that deadline is listed, the request is known to be inside the driver. Starting the stop
  // earlier could refuse the download instead of waiting for it.
  while (true) {
    const auto deadlines = kernel().dispatcher().BlockedDeadlines();
    if (std::find(deadlines.begin(), deadlines.end(), answer) != deadlines.end()) break;
    std::this_thread::yield();
  }
  std::atomic<bool> stopped{false};
  NTSTATUS stop = STATUS_PENDING;
  std::thread stopper([&] {
    stop = pnp().Stop(Pdo());
    stopped = true;
  });
  while (!Ext()->Stopping) std::this_thread::yield();
  // Draining: new requests are refused, the one in progress goes on.
  EXPECT_EQ(Call(handle, IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).status, STATUS_DEVICE_NOT_CONNECTED);
  // A PnP request sent directly is refused during the drain as well, with a status different from
  // that of the control codes.
  EXPECT_EQ(SendToFdo(IRP_MN_QUERY_CAPABILITIES), STATUS_DELETE_PENDING);
  // The stop is still waiting here, because the download holds a usage reference and the clock has
  // not moved.
  EXPECT_FALSE(stopped);
  clock.AdvanceMs(3000);
  // The joins come before the results are read: download and stop are plain variables written by
  // the other threads.
  caller.join();
  stopper.join();
  EXPECT_EQ(download.status, STATUS_SUCCESS);
  EXPECT_EQ(download.bytes, 4u);
  EXPECT_EQ(stop, STATUS_SUCCESS);
  EXPECT_EQ(Ext()->Started, 0);
  // The count rests at one and not at zero: the requests have returned their references and the
  // device keeps its own.
  EXPECT_EQ(Ext()->UsageCount, 1);
  handle.Close();
  const auto trace = FinishAndReadTrace();
  const size_t written = Index(trace, "DeviceIoControl: 4 bytes written");
  const size_t drained = Index(trace, "PnpStopDevice: All pending I/O completed");
  // Index gives the trace size for a missing line, so this check makes the comparisons with
  // drained below meaningful.
  ASSERT_LT(drained, trace.size());
  // The caller's result is traced before the drain is reported, so no transfer is cut off by the
  // stop.
  EXPECT_LT(written, drained);
  // Giving up the last outstanding reference sets the event that the stop waits on, so this line
  // has to come before the drain is complete.
  EXPECT_LT(Index(trace, "UnlockDevice: setting StoppingEvent flag"), drained);
  EXPECT_LT(drained, Index(trace, "StopDevice"));
}

TEST_F(Lifecycle, SurpriseRemovalDeletesTheDeviceWhileAHandleIsOpen) {
  Plug();
  FileHandle handle = Open();
  // Unlike an orderly removal, this one asks nothing, so the open handle cannot refuse it.
  backend->Unplug(port);
  pnp().WaitIdle();
  // The interface disappears at once, even though the handle is still open.
  EXPECT_TRUE(host_.Interfaces().empty());
  EXPECT_EQ(Call(handle, IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Call(handle, IOCTL_ABORT_COM).status, STATUS_DEVICE_NOT_CONNECTED);
  // The removal waits for the last handle.
  EXPECT_EQ(pnp().PhysicalDevices().size(), 1u);
  handle.Close();
  pnp().WaitIdle();
  // Closing the last handle lets the removal finish, and only then does the bus's device
  // disappear.
  EXPECT_TRUE(pnp().PhysicalDevices().empty());
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "PnpSurpriseRemovalHandler"));
  EXPECT_TRUE(TraceHas(trace, "Close"));
  // The device object was gone from the stack: the removal never reached it.
  EXPECT_FALSE(TraceHas(trace, "PnpRemoveDeviceHandler"));
}

TEST_F(Lifecycle, SecondStartAfterAStop) {
  Plug();
  FileHandle handle = Open();
  EXPECT_EQ(pnp().Stop(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IoBlocked, 1);
  EXPECT_EQ(Ext()->Started, 0);
  // The handle survives the stop, every request on it fails, the interface stays.
  for (const ControlCodeName& entry : ControlCodeNames()) {
    // The input is a well-formed transfer, so the failure comes from the stopped device and not
    // from a bad buffer.
    const Reply reply = Call(handle, entry.code, DfuTransferInput(0, Config()), 64);
    EXPECT_EQ(reply.status, STATUS_DEVICE_NOT_CONNECTED) << entry.name;
    EXPECT_EQ(reply.bytes, 0u) << entry.name;
  }
  // A code that is invalid on a running device fails as not connected here, so the device state is
  // checked before the code is looked at.
  EXPECT_EQ(Call(handle, 0x222048).status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(host_.Interfaces().size(), 1u);
  FileHandle refused;
  EXPECT_EQ(host_.io().OpenDevice(host_.Interfaces().front(), &refused), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(pnp().Start(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IoBlocked, 0);
  EXPECT_EQ(Ext()->Started, 1);
  // The handle opened before the stop works again without being reopened.
  EXPECT_EQ(Call(handle, IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).bytes, 18u);
  handle.Close();
  const auto trace = FinishAndReadTrace();
  // Each start reads the resources again: one line comes from Plug, the other from the second
  // start.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "RetrieveResources: No allocated translated resources"), 2);
  EXPECT_TRUE(TraceHas(trace, "PnpStopDeviceHandler"));
}

TEST_F(Lifecycle, ResourceListsOfTheStart) {
  Plug();
  auto descriptor = [](uint8_t type, uint16_t flags, uint64_t start, uint32_t length) {
    CmPartialResourceDescriptor d;
    d.Type = type;
    d.Flags = flags;
    // The port and memory views are both filled, so the same helper serves either type.
    d.Port.Start = d.Memory.Start = start;
    d.Port.Length = d.Memory.Length = length;
    return d;
  };
  CmPartialResourceDescriptor interrupt;
  interrupt.Type = CmResourceTypeInterrupt;
  interrupt.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
  // The order is level, vector, affinity. The expected results list the vector before the level,
  // so 5 and 0x31 appear there the other way round.
  interrupt.Interrupt = {5, 0x31, 1};
  auto list = [](std::vector<CmPartialResourceDescriptor> partials) {
    CmResourceList l;
    l.List.push_back(CmFullResourceDescriptor{0, 0, std::move(partials)});
    return l;
  };
  struct Case {
    const char* name;
    // Having no list at all is kept apart from a list with no full descriptors; both have to start
    // without resources.
    std::optional<CmResourceList> resources;
    NTSTATUS status;
    DeviceResources want;
  };
  const auto ioPort = descriptor(CmResourceTypePort, CM_RESOURCE_PORT_IO, 0x3F8, 8);
  const auto memoryPort = descriptor(CmResourceTypePort, CM_RESOURCE_PORT_MEMORY, 0xD0000, 16);
  // The address needs more than 32 bits, so a base address cut to 32 bits would fail the
  // comparison.
  const auto memory = descriptor(CmResourceTypeMemory, 0, 0x1FEDC0000ULL, 4096);
  // A port in I/O space is used directly, while a memory address has to be mapped. One address
  // range is accepted per device: a port together with memory is refused, as is a type the driver
  // does not know, such as DMA.
  const Case cases[] = {
      {"none", std::nullopt, STATUS_SUCCESS, {}},
      {"no full descriptors", CmResourceList{}, STATUS_SUCCESS, {}},
      {"port in I/O space", list({ioPort}), STATUS_SUCCESS, {1, 1, 0, 0x3F8, 8}},
      {"port in memory space", list({memoryPort}), STATUS_SUCCESS, {1, 0, 1, 0xD0000, 16}},
      {"interrupt", list({interrupt}), STATUS_SUCCESS, {0, 0, 0, 0, 0, 1, 0x31, 5, 1, 1}},
      {"memory", list({memory}), STATUS_SUCCESS, {1, 0, 1, 0x1FEDC0000ULL, 4096}},
      {"port and memory", list({ioPort, interrupt, memory}), STATUS_DEVICE_CONFIGURATION_ERROR, {}},
      {"DMA", list({descriptor(CmResourceTypeDma, 0, 0, 0)}), STATUS_DEVICE_CONFIGURATION_ERROR, {}},
  };
  for (const Case& c : cases) {
    // Every row begins from a stopped device, including a row that follows a failed start, so
    // stopping has to succeed there as well.
    EXPECT_EQ(pnp().Stop(Pdo()), STATUS_SUCCESS) << c.name;
    const CmResourceList* resources = c.resources ? &*c.resources : nullptr;
    EXPECT_EQ(pnp().Start(Pdo(), resources, resources), c.status) << c.name;
    // A refused resource list leaves the device blocked and not started, and the next good start
    // clears both.
    EXPECT_EQ(Ext()->IoBlocked, NT_SUCCESS(c.status) ? 0 : 1) << c.name;
    EXPECT_EQ(Ext()->Started, NT_SUCCESS(c.status) ? 1 : 0) << c.name;
    // A failed start promises nothing about the resources, so the empty expectations of those rows
    // are not compared.
    if (!NT_SUCCESS(c.status)) continue;
    const DeviceResources& got = Ext()->DeviceResources;
    // Rows without a port or memory expect zeros here although earlier rows found one, so a start
    // must not keep the findings of the last.
    EXPECT_EQ(got.PortOrMemoryFound, c.want.PortOrMemoryFound) << c.name;
    EXPECT_EQ(got.PortInIoSpace, c.want.PortInIoSpace) << c.name;
    EXPECT_EQ(got.NeedsMapping, c.want.NeedsMapping) << c.name;
    EXPECT_EQ(got.BaseAddress, c.want.BaseAddress) << c.name;
    EXPECT_EQ(got.Length, c.want.Length) << c.name;
    EXPECT_EQ(got.InterruptFound, c.want.InterruptFound) << c.name;
    EXPECT_EQ(got.InterruptVector, c.want.InterruptVector) << c.name;
    EXPECT_EQ(got.InterruptLevel, c.want.InterruptLevel) << c.name;
    EXPECT_EQ(got.LatchedMode, c.want.LatchedMode) << c.name;
    EXPECT_EQ(got.InterruptAffinity, c.want.InterruptAffinity) << c.name;
  }
  // A failed start leaves the device blocked: no handle can be opened.
  FileHandle handle;
  EXPECT_EQ(host_.io().OpenDevice(host_.Interfaces().front(), &handle), STATUS_DEVICE_NOT_CONNECTED);
  const auto trace = FinishAndReadTrace();
  for (const char* line :
       {"RetrieveResources: 1 resource lists 1 resources",
        "RetrieveResources: Port 00000000000003F8 Length 8 NeedsMapping 0",
        "RetrieveResources: Port 00000000000D0000 Length 16 NeedsMapping 1",
        "RetrieveResources: Interrupt vector 00000031 IRQL 5 Affinity 1 Mode 1",
        "RetrieveResources: Memory 00000001FEDC0000 Length 4096", "RetrieveResources: 1 resource lists 3 resources",
        "RetrieveResources: Unrecognised resource type 4"}) {
    EXPECT_TRUE(TraceHas(trace, line)) << line;
  }
  // The three are the start made by Plug, the row without a list and the row with an empty one.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "RetrieveResources: No allocated translated resources"), 3);
}

TEST_F(Lifecycle, LowerDriversFailingTheStartLeaveTheDeviceBlocked) {
  // The failure is set before Plug because plugging in starts the device straight away.
  host_.bus()->SetStartStatus(1, STATUS_UNSUCCESSFUL);
  Plug();
  ASSERT_NE(Fdo(), nullptr);
  EXPECT_EQ(Ext()->IoBlocked, 1);
  // The interface is enabled only by a successful start, so until then nothing can open the
  // device.
  EXPECT_TRUE(host_.Interfaces().empty());
  host_.bus()->SetStartStatus(1, STATUS_SUCCESS);
  EXPECT_EQ(pnp().Start(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(host_.Interfaces().size(), 1u);
  const auto trace = FinishAndReadTrace();
  // C0000001 is STATUS_UNSUCCESSFUL, the status set for the bus: the driver waits for the drivers
  // below and looks at their result before its own start work.
  EXPECT_TRUE(TraceHas(trace, "ForwardIrpAndWait: completed C0000001"));
}

TEST_F(Lifecycle, QueriesBlockTheDeviceAndCancelsUnblockIt) {
  Plug();
  FileHandle handle = Open();
  for (uint8_t query : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE}) {
    // A query for removal is refused while a handle is open, so the handle is closed for the
    // second round only.
    if (query == IRP_MN_QUERY_REMOVE_DEVICE) handle.Close();
    EXPECT_EQ(pnp().Send(Pdo(), query), STATUS_SUCCESS);
    // With no handle left, the block shows in a refused open; otherwise it shows in a failed
    // request on the open handle.
    if (!handle.IsOpen()) {
      FileHandle refused;
      EXPECT_EQ(host_.io().OpenDevice(host_.Interfaces().front(), &refused), STATUS_DEVICE_NOT_CONNECTED);
    } else {
      EXPECT_EQ(Call(handle, IOCTL_GET_STATUSES, {}, 6).status, STATUS_DEVICE_NOT_CONNECTED);
    }
    EXPECT_EQ(pnp().SystemControl(Pdo(), IRP_MN_REGINFO), STATUS_DEVICE_NOT_CONNECTED);
    // Each query needs its own cancel, and the cancel brings the device back without a new start.
    EXPECT_EQ(
        pnp().Send(Pdo(), query == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE),
        STATUS_SUCCESS);
    EXPECT_EQ(Ext()->IoBlocked, 0);
  }
  handle = Open();
  EXPECT_EQ(Call(handle, IOCTL_GET_STATUSES, {}, 6).bytes, 6u);
}

TEST_F(Lifecycle, CapabilitiesTextPowerAndSystemControl) {
  Plug();
  DeviceCapabilities caps;
  EXPECT_EQ(pnp().QueryCapabilities(Pdo(), &caps), STATUS_SUCCESS);
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  EXPECT_TRUE(caps.Removable);
  std::u16string text;
  EXPECT_EQ(pnp().QueryDeviceText(Pdo(), DeviceTextLocationInformation, 0x409, &text), STATUS_SUCCESS);
  EXPECT_EQ(text, u"testing");
  EXPECT_EQ(pnp().QueryDeviceText(Pdo(), DeviceTextDescription, 0x409, &text), STATUS_SUCCESS);
  EXPECT_EQ(text, u"USB Device");  // the bus driver's answer
  // The driver allocates its copy of the text: 7 characters and a terminator at 2 bytes each make
  // 16. The size picks out that allocation.
  kernel().pool().FailAllocations(MakeTag("Wdm "), 0, 1, 16);
  EXPECT_EQ(pnp().QueryDeviceText(Pdo(), DeviceTextLocationInformation, 0x409, &text), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(pnp().Power(Pdo(), IRP_MN_SET_POWER, SystemPowerStateType, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(pnp().SystemControl(Pdo(), IRP_MN_REGINFO), STATUS_SUCCESS);
  // Power requests are served in every state.
  EXPECT_EQ(pnp().Stop(Pdo()), STATUS_SUCCESS);
  // The device was stopped just above, and the request succeeds where control codes and system
  // control would be refused.
  EXPECT_EQ(pnp().Power(Pdo(), IRP_MN_QUERY_POWER, DevicePowerStateType, PowerDeviceD3), STATUS_SUCCESS);
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "Power IRP_MJ_POWER:IRP_MN_SET_POWER Set Power PowerSystemWorking"));
  EXPECT_TRUE(TraceHas(trace, "Power IRP_MJ_POWER:IRP_MN_QUERY_POWER Query Power PowerDeviceD3"));
  EXPECT_TRUE(TraceHas(trace, "PnP IRP_MJ_PNP:IRP_MN_QUERY_CAPABILITIES"));
  EXPECT_TRUE(TraceHas(trace, "SystemControl"));
}

// A system before WDM 1.20: the bus driver overwrites the capabilities, the
// driver sets SurpriseRemovalOK again after it.
class OldWdm : public OrvaskTest {
 protected:
  // The version argument 0x10 stands for WDM 1.10, which is below 1.20.
  OldWdm() : OrvaskTest(0x10) {}
};

TEST_F(OldWdm, SurpriseRemovalOkIsSetAgainAfterTheBus) {
  Plug();
  DeviceCapabilities caps;
  EXPECT_EQ(kernel().pnp().QueryCapabilities(Pdo(), &caps), STATUS_SUCCESS);
  // A flag set only on the way down would be lost here; it has to be set again once the bus driver
  // has completed the request.
  EXPECT_TRUE(caps.SurpriseRemovalOK);
}

TEST_F(Lifecycle, AddDeviceFailuresLeaveNoDeviceBehind) {
  kernel().pool().FailAllocations(MakeTag("Devi"), 1);  // the bus's device goes through, Orvask's fails
  Plug();
  ASSERT_NE(Pdo(), nullptr);
  // The bus still has its device, but nothing is attached above it.
  EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
  backend->Unplug(port);
  kernel().pnp().WaitIdle();
  // This failure comes later than the first: the driver's device already exists when the
  // registration fails, so it has to be undone.
  kernel().interfaces().FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
  Plug();
  EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
  EXPECT_TRUE(host_.Interfaces().empty());
  // The driver owns no device object after either failure, so nothing is left for its unload to
  // find.
  EXPECT_EQ(host_.driver()->Devices().size(), 0u);
}

}  // namespace
}  // namespace tarnoset::orvask::test
