// What a USB run's backend takes when runs share it or not, and the texts
// of the USB failures a person must act on.

#include "run/usb_backends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnoset {
namespace {

usb::usbip::ExportedDevice Exported(const std::string& busId, uint16_t vid, uint16_t pid) {
  usb::usbip::ExportedDevice d;
  d.busId = busId;
  d.vendorId = vid;
  d.productId = pid;
  return d;
}

// Two handsets on one server, 1-1 and 1-2: each has come back as its
// second stage on its own port, and a third device is unrelated.
TEST(UsbPairing, ARunThatSharesItsBackendTakesOnlyTheSecondStageOnItsOwnPort) {
  struct Case {
    StagePairing pairing;
    const char* device;  // the exported device's bus id
    uint16_t pid;
    bool taken;
  };
  const Case cases[] = {
      // Sharing the server: the run for 1-1 takes its boot ROM and its own
      // second stage, never 1-2's.
      {StagePairing::kSamePort, "1-1", 0x0001, true},
      {StagePairing::kSamePort, "1-1", 0x0002, true},
      {StagePairing::kSamePort, "1-2", 0x0002, false},
      {StagePairing::kSamePort, "1-2", 0x0001, false},
      // Alone on its server: the second stage may come back elsewhere (as
      // handset-sim gives it a new bus id), any other device is not its.
      {StagePairing::kAny, "1-1", 0x0001, true},
      {StagePairing::kAny, "1-7", 0x0002, true},
      {StagePairing::kAny, "1-2", 0x0001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.pairing == StagePairing::kSamePort ? " shared" : " alone"));
    const usb::UsbIpOptions ip = UsbIpFilter("127.0.0.1", 3240, "1-1", c.pairing);
    ASSERT_TRUE(ip.accept);
    EXPECT_EQ(ip.accept(Exported(c.device, 0x1209, c.pid)), c.taken);
    // The same on this machine's USB, by port path.
    const LocalUsbOptions local = LocalUsbFilter("1-1", c.pairing);
    ASSERT_TRUE(local.accept && local.acceptAt);
    EXPECT_EQ(local.accept(0x1209, c.pid) && local.acceptAt(0x1209, c.pid, c.device), c.taken);
  }
  // Without a bus id a run alone takes what comes; a shared one cannot be made.
  EXPECT_FALSE(UsbIpFilter("127.0.0.1", 3240, "", StagePairing::kAny).accept);
  std::string error;
  EXPECT_EQ(MakeUsbHost("usbip:127.0.0.1:1", "1209:0001", &error, StagePairing::kSamePort), nullptr);
  EXPECT_NE(error.find("bus id"), std::string::npos) << error;
  UsbProblem problem;
  EXPECT_FALSE(CheckUsbTarget("usbip:127.0.0.1:1", "", &problem, StagePairing::kSamePort));
  EXPECT_NE(problem.detail.find("--device"), std::string::npos) << problem.detail;
}

// A real refused connection: nothing listens on port 1 of this machine.
TEST(UsbProblems, AnUnreachableServerIsNamedWithTheSystemsReason) {
  UsbProblem p;
  ASSERT_FALSE(CheckUsbTarget("usbip:127.0.0.1:1", "", &p));
  EXPECT_NE(p.error.find("cannot reach the USB/IP server 127.0.0.1:1"), std::string::npos) << p.error;
  EXPECT_NE(p.error.find("Connection refused"), std::string::npos) << p.error;
  EXPECT_NE(p.detail.find("TCP port 1"), std::string::npos) << p.detail;
  EXPECT_FALSE(CheckUsbTarget("usb:somewhere", "", &p));
  EXPECT_NE(p.error.find("no USB backend"), std::string::npos) << p.error;
}

// libusb starts on a machine without USB and then sees nothing for ever:
// --usb looks for the subsystem itself.
TEST(UsbSubsystem, PresentWhenSysfsOrUsbfsIsThere) {
  const struct Case {
    const char* made;
    bool present;
  } cases[] = {{"", false}, {"sys/bus/usb", true}, {"dev/bus/usb", true}, {"sys/bus/pci", false}};
  for (const Case& c : cases) {
    test::TempDir root;
    if (*c.made != 0) std::filesystem::create_directories(root.File(c.made));
    EXPECT_EQ(UsbSubsystemPresent(root.path()), c.present) << c.made;
  }
  EXPECT_NE(NoUsbSubsystem().error.find("no USB subsystem"), std::string::npos);
}

}  // namespace
}  // namespace tarnoset
