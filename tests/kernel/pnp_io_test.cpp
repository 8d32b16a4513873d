// The PnP manager's order of requests and the I/O manager's paths, against a
// bus with one physical device and a function driver that records what
// reaches it.

#include "kernel/pnp_manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace tarnoset::kernel {
namespace {

// Parse returns an optional that is dereferenced unchecked, so the text must be a well-formed
// GUID.
const Guid kClass = *Guid::Parse("{11111111-2222-3333-4444-555566667777}");

struct World {
  std::mutex mutex;
  std::vector<std::string> seen;
  bool refuseQueries = false;
  bool missing = false;
  // The bus reports the departure while a removal is under way (the report
  // waits behind it).
  bool reportAtRemoval = false;
  DeviceObject* pdo = nullptr;
  void Note(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
};
World* world = nullptr;

struct FunctionExtension : DeviceExtension {
  DeviceObject* lower = nullptr;
  UnicodeString link;
};

const char* MinorName(uint8_t minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
    default: return "other";
  }
}

void Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS BusPnp(DeviceObject* device, Irp* irp) {
  const uint8_t minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  world->Note(std::string("bus:") + MinorName(minor));
  NTSTATUS status = irp->IoStatus.Status;
  if (minor != IRP_MN_QUERY_DEVICE_TEXT && minor != IRP_MN_QUERY_CAPABILITIES) status = STATUS_SUCCESS;
  Complete(irp, status);
  if (minor == IRP_MN_REMOVE_DEVICE && world->missing) {
    if (world->reportAtRemoval) device->kernel().pnp().ReportMissing(device);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS FunctionPnp(DeviceObject* device, Irp* irp) {
  auto* ext = device->Extension<FunctionExtension>();
  const uint8_t minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  world->Note(MinorName(minor));
  // A refused query is completed here and does not travel down, so the bus records no query in the
  // refusal tests, just the cancel that follows.
  if (world->refuseQueries && (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE)) {
    Complete(irp, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  if (minor == IRP_MN_START_DEVICE) IoSetDeviceInterfaceState(device->kernel(), &ext->link, true);
  // The driver needs no completion routine, so the bus reuses this stack location.
  IoSkipCurrentIrpStackLocation(irp);
  DeviceObject* lower = ext->lower;
  const NTSTATUS status = IoCallDriver(lower, irp);
  // Cleanup waits until the bus has handled the request. The interface is disabled first, as its
  // link lives in the extension, then the device leaves the stack and is deleted. After a surprise
  // removal no function device is left for the later remove request.
  if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
    IoSetDeviceInterfaceState(device->kernel(), &ext->link, false);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS FunctionCreateClose(DeviceObject*, Irp* irp) {
  const bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
  // FileName holds the part of the opened path after the interface name, such as "\extra". It is
  // read before Complete, while the request is still valid.
  world->Note(create ? "create" + Narrow(IoGetCurrentIrpStackLocation(irp)->FileObject->FileName.Buffer) : "close");
  Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS FunctionAddDevice(DriverObject* driver, DeviceObject* pdo) {
  world->Note("add");
  DeviceObject* fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, std::make_unique<FunctionExtension>(), "", FILE_DEVICE_UNKNOWN, 0, false, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = fdo->Extension<FunctionExtension>();
  status = IoRegisterDeviceInterface(pdo, &kClass, nullptr, &ext->link);
  if (!NT_SUCCESS(status)) {
    // A failed registration must not leave the new device behind. Attaching comes after the last
    // step that can fail, so there is nothing to detach here.
    IoDeleteDevice(fdo);
    return status;
  }
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // A device created in AddDevice has to clear this flag itself once it is ready.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// No routine is set for device control or read. The last test relies on this to see such requests
// refused.
NTSTATUS FunctionEntry(DriverObject* driver, const UnicodeString&) {
  driver->DriverExtension.AddDevice = &FunctionAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = &FunctionPnp;
  driver->MajorFunction[IRP_MJ_CREATE] = &FunctionCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = &FunctionCreateClose;
  return STATUS_SUCCESS;
}

class PnpIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = &state;
    DriverObject* bus = kernel.CreateDriverObject("\\Driver\\Bus");
    bus->MajorFunction[IRP_MJ_PNP] = &BusPnp;
    ASSERT_EQ(IoCreateDevice(bus, nullptr, "", FILE_DEVICE_UNKNOWN, 0, false, &state.pdo), STATUS_SUCCESS);
    ASSERT_EQ(
        kernel.pnp().LoadDriver("\\Driver\\Function", &FunctionEntry, "\\Registry\\Function", {"TEST\\DEV"}, &driver),
        STATUS_SUCCESS);
    kernel.pnp().ReportArrival(state.pdo, {"TEST\\DEV_1\\7", {"TEST\\DEV_1"}});
    kernel.pnp().WaitIdle();
    state.seen.clear();
  }
  void TearDown() override {
    if (unloaded) {
      EXPECT_EQ(kernel.pool().Outstanding(), 0u);
      world = nullptr;
      return;
    }
    state.missing = true;
    // A bus reports only a device it still has.
    if (!kernel.pnp().PhysicalDevices().empty()) kernel.pnp().ReportMissing(state.pdo);
    kernel.pnp().WaitIdle();
    kernel.pnp().UnloadDriver(driver);
    EXPECT_EQ(kernel.pool().Outstanding(), 0u);
    world = nullptr;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(state.mutex);
    std::vector<std::string> seen;
    seen.swap(state.seen);
    return seen;
  }
  std::string Path() {
    auto paths = kernel.io().EnumerateInterfaces(kClass);
    return paths.empty() ? std::string() : paths.front();
  }

  ManualClock clock;
  Kernel kernel{KernelOptions{&clock}};
  World state;
  DriverObject* driver = nullptr;
  bool unloaded = false;  // the test unloaded the driver itself
};

TEST_F(PnpIoTest, ArrivalAddsStartsAndEnablesTheInterface) {
  // The path is the instance id with '#' in place of its backslashes, followed by the class GUID.
  EXPECT_EQ(Path(), "\\\\?\\TEST#DEV_1#7#{11111111-2222-3333-4444-555566667777}");
  FileHandle handle;
  ASSERT_EQ(kernel.io().OpenDevice(Path() + "\\extra", &handle), STATUS_SUCCESS);
  handle.Close();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"create\\extra", "close"}));
}

TEST_F(PnpIoTest, StopIsQueriedFirstAndARefusedQueryIsCancelled) {
  EXPECT_EQ(kernel.pnp().Stop(state.pdo), STATUS_SUCCESS);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"query-stop", "bus:query-stop", "stop", "bus:stop"}));
  // The device has to be running again before the second stop can be queried, and the start
  // entries are then dropped.
  EXPECT_EQ(kernel.pnp().Start(state.pdo), STATUS_SUCCESS);
  Seen();
  state.refuseQueries = true;
  EXPECT_EQ(kernel.pnp().Stop(state.pdo), STATUS_UNSUCCESSFUL);
  // After a refusal the whole stack gets the cancel request, the driver that refused included.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"query-stop", "cancel-stop", "bus:cancel-stop"}));
}

TEST_F(PnpIoTest, RemoveIsQueriedFirstAndTheInterfaceGoesWithTheDevice) {
  state.refuseQueries = true;
  EXPECT_EQ(kernel.pnp().Remove(state.pdo), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"query-remove", "cancel-remove", "bus:cancel-remove"}));
  state.refuseQueries = false;
  EXPECT_EQ(kernel.pnp().Remove(state.pdo), STATUS_SUCCESS);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"query-remove", "bus:query-remove", "remove", "bus:remove"}));
  EXPECT_EQ(Path(), "");
  FileHandle handle;
  EXPECT_EQ(kernel.io().OpenDevice("\\\\?\\TEST#DEV_1#7#{11111111-2222-3333-4444-555566667777}", &handle),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpIoTest, SurpriseRemovalIsFollowedByRemovalOnlyWhenTheLastFileCloses) {
  FileHandle first, second;
  ASSERT_EQ(kernel.io().OpenDevice(Path(), &first), STATUS_SUCCESS);
  ASSERT_EQ(kernel.io().OpenDevice(Path(), &second), STATUS_SUCCESS);
  Seen();
  state.missing = true;
  kernel.pnp().ReportMissing(state.pdo);
  kernel.pnp().WaitIdle();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"surprise-removal", "bus:surprise-removal"}));
  // One handle is still open, so closing this one brings a close and no removal.
  first.Close();
  kernel.pnp().WaitIdle();
  EXPECT_EQ(Seen(), std::vector<std::string>{"close"});
  second.Close();
  kernel.pnp().WaitIdle();
  // The function device deleted itself at the surprise removal: the removal
  // reaches the bus alone, which then deletes its device.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"close", "bus:remove"}));
  EXPECT_TRUE(kernel.pnp().PhysicalDevices().empty());
}

TEST_F(PnpIoTest, PathsThatNameNothingAreNotFound) {
  FileHandle handle;
  // The last path names the right device but lacks the class part, so it matches no interface.
  for (const char* path : {"", "\\Device\\Nothing", "\\\\?\\NOPE", "relative", "\\??\\TEST#DEV_1#7"}) {
    EXPECT_EQ(kernel.io().OpenDevice(path, &handle), STATUS_OBJECT_NAME_NOT_FOUND) << path;
  }
  uint8_t out[4];
  // None of the opens succeeded, so the handle is empty and the call must report an error instead
  // of using it.
  EXPECT_EQ(kernel.io().DeviceIoControl(handle, 0x222004, {}, out).status, STATUS_INVALID_PARAMETER);
}

TEST_F(PnpIoTest, UnservedRequestsAreInvalidDeviceRequests) {
  FileHandle handle;
  ASSERT_EQ(kernel.io().OpenDevice(Path(), &handle), STATUS_SUCCESS);
  uint8_t buffer[8] = {};
  EXPECT_EQ(kernel.io().DeviceIoControl(handle, 0x222004, buffer, buffer).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(kernel.io().Read(handle, buffer).status, STATUS_INVALID_DEVICE_REQUEST);
}

// A handset unplugged just as its driver is unloaded: the bus knows the
// device is gone and deletes it at the unload's removal, before its report
// of the departure reaches the manager. The node goes with the device, and
// the report that comes afterwards finds nothing left to do.
TEST_F(PnpIoTest, ADeviceGoneFromTheBusAtAnUnloadLeavesNoNodeBehind) {
  state.missing = true;
  state.reportAtRemoval = true;
  kernel.pnp().UnloadDriver(driver);
  unloaded = true;
  EXPECT_EQ(kernel.pnp().Node(state.pdo), nullptr) << "a node kept a device its bus deleted";
  kernel.pnp().WaitIdle();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"remove", "bus:remove"}));
}

}  // namespace
}  // namespace tarnoset::kernel
