// The WinUSB backend as far as it runs without a device: the names it reads
// from Windows, the errors it names, and a start and stop on this system's
// (under Wine: empty) USB.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb/backends/winusb/winusb_backend.h"
#include "usb/backends/winusb/winusb_names.h"

namespace tarnoset::usb::winusb {
namespace {

TEST(WinUsbNames, IdsComeFromInstanceIdsAndInterfacePaths) {
  struct Case {
    const char* id;
    bool ok;
    uint16_t vid, pid;
  };
  const Case cases[] = {
      {"USB\\VID_1209&PID_0001\\5&2A3B4C5D&0&2", true, 0x1209, 0x0001},
      {"\\\\?\\usb#vid_1209&pid_0002#5&2a3b4c5d&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true, 0x1209, 0x0002},
      {"USB\\VID_abCD&PID_Ef01&MI_00\\6&1", true, 0xABCD, 0xEF01},
      {"USB\\ROOT_HUB30\\4&1", false, 0, 0},
      {"USB\\VID_1209\\5&2", false, 0, 0},
      {"USB\\VID_12G9&PID_0001\\5&2", false, 0, 0},
      {"USB\\VID_120&PID_0001\\5&2", false, 0, 0},
      {"USB\\VID_12090&PID_0001\\5&2", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t vid = 0x5555, pid = 0x5555;
    EXPECT_EQ(ParseVidPid(c.id, &vid, &pid), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(vid, c.vid) << c.id;
      EXPECT_EQ(pid, c.pid) << c.id;
    } else {
      EXPECT_EQ(vid, 0x5555) << "left as it was: " << c.id;
    }
  }
}

TEST(WinUsbNames, BusIdsComeFromTheLocationPathAsLibusbGivesThem) {
  const std::vector<std::string> hubs = {"PCIROOT(0)#PCI(1400)#USBROOT(0)", "PCIROOT(0)#PCI(0D00)#USBROOT(0)"};
  struct Case {
    const char* path;
    bool ok;
    const char* busId;  // with the two root hubs above
  };
  const Case cases[] = {
      // Sorted, PCI(0D00) comes first: bus 1.
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)", true, "2-4.2"},
      {"PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(1)", true, "1-1"},
      {"pciroot(0)#pci(1400)#usbroot(0)#usb(12)", true, "2-12"},
      // A root hub not seen: after the known ones.
      {"PCIROOT(1)#PCI(0000)#USBROOT(0)#USB(3)", true, "3-3"},
      // Not a USB path, or a malformed one.
      {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS04)", false, ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)", false, ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0)", false, ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB()", false, ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4", false, ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#ACPI(X)", false, ""},
      {"PCIROOT(0)#PCI(1400)#XUSBROOT(0)#USB(4)", false, ""},
  };
  for (const Case& c : cases) {
    std::string hub;
    std::vector<uint32_t> ports;
    ASSERT_EQ(ParseLocationPath(c.path, &hub, &ports), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(BusId(hub, hubs, ports), c.busId) << c.path;
    }
  }
}

TEST(WinUsbNames, ErrorsAreNamedAndMappedToWhatATransferOrAPersonMeets) {
  struct Case {
    uint32_t code;
    const char* name;
    TransferStatus status;
    FailureKind kind;  // when opening fails with it
  };
  const Case cases[] = {
      {0, "error 0", TransferStatus::kCompleted, FailureKind::kOther},
      {5, "ERROR_ACCESS_DENIED", TransferStatus::kFailed, FailureKind::kBusy},
      {32, "ERROR_SHARING_VIOLATION", TransferStatus::kFailed, FailureKind::kBusy},
      {31, "ERROR_GEN_FAILURE", TransferStatus::kStalled, FailureKind::kOther},
      {121, "ERROR_SEM_TIMEOUT", TransferStatus::kTimedOut, FailureKind::kOther},
      {995, "ERROR_OPERATION_ABORTED", TransferStatus::kCancelled, FailureKind::kOther},
      {1167, "ERROR_DEVICE_NOT_CONNECTED", TransferStatus::kNoDevice, FailureKind::kGone},
      {2, "ERROR_FILE_NOT_FOUND", TransferStatus::kNoDevice, FailureKind::kGone},
      {22, "ERROR_BAD_COMMAND", TransferStatus::kNoDevice, FailureKind::kGone},
      {87, "ERROR_INVALID_PARAMETER", TransferStatus::kFailed, FailureKind::kOther},
      {4242, "error 4242", TransferStatus::kFailed, FailureKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorName(c.code), c.name);
    EXPECT_EQ(StatusOfError(c.code), c.status) << c.name;
    EXPECT_EQ(KindOf(OpenStep::kOpen, c.code), c.kind) << c.name;
  }
  // A device WinUSB is not bound to needs its driver, whatever came with it.
  EXPECT_EQ(KindOf(OpenStep::kDriver, 0), FailureKind::kNoDriver);
  EXPECT_EQ(KindOf(OpenStep::kInitialize, 5), FailureKind::kBusy);
}

// SetupAPI, the notification and the threads on a system with no handset:
// it starts, scans, finds nothing and stops.
TEST(WinUsbBackend, StartsScansAndStopsOnABusWithoutTheHandset) {
  WinUsbOptions options;
  options.accept = [](uint16_t v, uint16_t p) { return v == 0x1209 && (p == 0x0001 || p == 0x0002); };
  WinUsbBackend backend(options);
  ASSERT_TRUE(backend.Ok()) << backend.Error();
  EXPECT_TRUE(backend.WaitForScan(10000));
  EXPECT_TRUE(backend.OpenFailures().empty());
  struct Seen final : BackendListener {
    void OnArrival(std::shared_ptr<BackendDevice>) override { ++arrivals; }
    void OnRemoval(uint32_t) override {}
    int arrivals = 0;
  } seen;
  backend.SetListener(&seen);
  EXPECT_TRUE(backend.WaitForScan(10000));
  backend.SetListener(nullptr);
  EXPECT_EQ(seen.arrivals, 0);
}

}  // namespace
}  // namespace tarnoset::usb::winusb
