// The DFU device model on its own: descriptors, the DFU 1.1 state machine,
// and the fault options.

#include "sim/dfu/dfu_device.h"

#include <gtest/gtest.h>

namespace tarnoset::sim {
namespace {

// bmRequestType for class requests to an interface: 0xA1 reads from the device, 0x21 writes to it.
constexpr uint8_t kIn = 0xA1;
constexpr uint8_t kOut = 0x21;

// A minimal host that calls the model directly, with no bus in between. Time is just `now`, passed
// with each request, so a test sets it by hand. The device is held by reference and must outlive
// the host.
struct Host {
  DfuDevice& device;
  uint64_t now = 0;

  ControlAnswer Request(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                        std::vector<uint8_t> data = {}) {
    return device.Control(UsbSetup{type, request, value, 0, length}, data, now);
  }
  ControlAnswer Dnload(uint16_t block, std::vector<uint8_t> data) {
    // The length is taken before the vector is moved from. Within one call the order of evaluation
    // is not fixed, and a length of 0 would turn the block into the end of the download.
    const uint16_t length = static_cast<uint16_t>(data.size());
    return Request(kOut, DFU_DNLOAD, block, length, std::move(data));
  }
  // bStatus, bwPollTimeout, bState.
  std::tuple<int, uint32_t, DfuState> Status() {
    const ControlAnswer a = Request(kIn, DFU_GETSTATUS, 0, 6);
    EXPECT_EQ(a.kind, ControlAnswer::Kind::kAck);
    // A stalled request has no data to index. The -1 is no possible bStatus, so the caller's
    // comparison fails as well.
    if (a.data.size() != 6) return {-1, 0, DfuState::dfuERROR};
    // bwPollTimeout has 24 bits, low byte first: 0xE8, 0x03, 0x00 is 1000 ms.
    return {a.data[0], a.data[1] | a.data[2] << 8 | a.data[3] << 16, static_cast<DfuState>(a.data[4])};
  }
};

TEST(DfuDevice, DescriptorsAreTheBootRomsOwn) {
  DfuDevice device;
  EXPECT_EQ(device.DeviceDescriptor(),
            (std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1}));
  EXPECT_EQ(device.ConfigurationDescriptor(),
            (std::vector<uint8_t>{9, 2,    27,   0,    1,    1,    0,    0x80, 50,       // configuration
                                  9, 4,    0,    0,    0,    0xFE, 0x01, 0x02, 4,        // DFU interface, no endpoints
                                  9, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x10, 0x10, 0x01}));  // functional
  Host host{device};
  // The high byte of wValue is the descriptor type and the low byte its index: 0x0300 is string 0,
  // the language list, whose one entry is 0x0409.
  const ControlAnswer languages = host.Request(0x80, 6, 0x0300, 255);
  EXPECT_EQ(languages.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  const ControlAnswer product = host.Request(0x80, 6, 0x0302, 255);
  ASSERT_GE(product.data.size(), 4u);
  EXPECT_EQ(product.data[0], product.data.size());
  // The text is UTF-16LE after the two header bytes, so byte 2 is the low half of the first
  // character.
  EXPECT_EQ(product.data[2], 'H');
  // Short reads give the first bytes; unknown descriptors are stalled.
  EXPECT_EQ(host.Request(0x80, 6, 0x0200, 9).data.size(), 9u);
  EXPECT_EQ(host.Request(0x80, 6, 0x0600, 10).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(host.Request(0x80, 6, 0x0309, 255).kind, ControlAnswer::Kind::kStall);
}

TEST(DfuDevice, DownloadRunsThroughSyncIdleAndManifestation) {
  DfuDevice device;
  Host host{device};
  EXPECT_EQ(host.Dnload(0, {1, 2, 3}).kind, ControlAnswer::Kind::kAck);
  // A block leaves the device in dfuDNLOAD_SYNC. Only the GETSTATUS that follows moves it to
  // dfuDNLOAD_IDLE, where the next block is accepted.
  EXPECT_EQ(device.State(), DfuState::dfuDNLOAD_SYNC);
  EXPECT_EQ(host.Status(), std::make_tuple(0, 0u, DfuState::dfuDNLOAD_IDLE));
  EXPECT_EQ(host.Dnload(1, {4}).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(host.Status(), std::make_tuple(0, 0u, DfuState::dfuDNLOAD_IDLE));
  // The empty block ends the download and is not stored: three DNLOADs leave two blocks. The next
  // GETSTATUS manifests and, with the default options, goes straight to dfuIDLE.
  EXPECT_EQ(host.Dnload(2, {}).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(device.State(), DfuState::dfuMANIFEST_SYNC);
  EXPECT_EQ(host.Status(), std::make_tuple(0, 0u, DfuState::dfuIDLE));
  ASSERT_EQ(device.Memory()->blocks.size(), 2u);
  EXPECT_EQ(device.Memory()->blocks[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(device.Memory()->blocks[1].number, 1);
  EXPECT_EQ(device.Memory()->manifests, 1);
}

TEST(DfuDevice, BusyPhaseAsksForThePollTimeoutAndStallsAnImpatientHost) {
  DfuDeviceOptions options;
  options.busyPhase = true;
  options.pollTimeoutMs = 1000;
  DfuDevice device(options);
  Host host{device};
  host.Dnload(0, {9});
  EXPECT_EQ(host.Status(), std::make_tuple(0, 1000u, DfuState::dfuDNBUSY));
  // The busy time started at 0 and lasts 1000 ms, so 999 is one millisecond too early. Asking then
  // is itself an error, which only CLRSTATUS takes back here.
  host.now = 999;
  EXPECT_EQ(host.Request(kIn, DFU_GETSTATUS, 0, 6).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(device.State(), DfuState::dfuERROR);
  EXPECT_EQ(device.Status(), DfuStatus::errSTALLEDPKT);
  EXPECT_EQ(host.Request(kOut, DFU_CLRSTATUS, 0, 0).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(device.State(), DfuState::dfuIDLE);

  host.Dnload(0, {9});
  EXPECT_EQ(std::get<2>(host.Status()), DfuState::dfuDNBUSY);
  // The second busy time starts at 999, so it ends at 1999.
  host.now += 1000;
  EXPECT_EQ(host.Status(), std::make_tuple(0, 0u, DfuState::dfuDNLOAD_IDLE));
}

TEST(DfuDevice, ManifestationPhaseAndANonTolerantDeviceWaitForReset) {
  DfuDeviceOptions options;
  options.manifestPhase = true;
  options.pollTimeoutMs = 50;
  DfuDevice tolerant(options);
  Host host{tolerant};
  host.Dnload(0, {1});
  host.Status();
  host.Dnload(1, {});
  EXPECT_EQ(host.Status(), std::make_tuple(0, 50u, DfuState::dfuMANIFEST));
  host.now = 50;
  EXPECT_EQ(host.Status(), std::make_tuple(0, 0u, DfuState::dfuIDLE));

  options.manifestPhase = false;
  // 0x03 leaves out bit 2 (0x04), manifestation tolerant, which the default 0x07 has. Such a
  // device stays in dfuMANIFEST and stalls even GETSTATE until a bus reset.
  options.attributes = 0x03;
  DfuDevice strict(options);
  Host other{strict};
  other.Dnload(0, {1});
  other.Status();
  other.Dnload(1, {});
  EXPECT_EQ(std::get<2>(other.Status()), DfuState::dfuMANIFEST);
  other.now = 1;
  EXPECT_EQ(other.Request(kIn, DFU_GETSTATE, 0, 1).kind, ControlAnswer::Kind::kStall);
  strict.BusReset(other.now);
  EXPECT_EQ(strict.State(), DfuState::dfuIDLE);
}

TEST(DfuDevice, UploadEndsWithAShortBlock) {
  DfuDevice device;
  // Ten bytes read in fours come as 4, 4 and 2. The answer shorter than wLength marks the end and
  // returns the device to dfuIDLE.
  device.Memory()->uploadData = std::vector<uint8_t>(10, 0x5A);
  Host host{device};
  EXPECT_EQ(host.Request(kIn, DFU_UPLOAD, 0, 4).data.size(), 4u);
  EXPECT_EQ(device.State(), DfuState::dfuUPLOAD_IDLE);
  EXPECT_EQ(host.Request(kIn, DFU_UPLOAD, 0, 4).data.size(), 4u);
  EXPECT_EQ(host.Request(kIn, DFU_UPLOAD, 0, 4).data.size(), 2u);
  EXPECT_EQ(device.State(), DfuState::dfuIDLE);
  // A new upload starts from the beginning.
  EXPECT_EQ(host.Request(kIn, DFU_UPLOAD, 0, 16).data.size(), 10u);
}

TEST(DfuDevice, RequestsTheStateDoesNotAllowAreStalledIntoDfuError) {
  struct Case {
    const char* name;
    uint8_t type, request;
    uint16_t length;
  };
  // The functional descriptor gives wTransferSize as 4096, so 4097 is the first length too many.
  const Case cases[] = {
      {"zero-length DNLOAD in dfuIDLE", kOut, DFU_DNLOAD, 0},
      {"DNLOAD above wTransferSize", kOut, DFU_DNLOAD, 4097},
      {"CLRSTATUS outside dfuERROR", kOut, DFU_CLRSTATUS, 0},
      {"DETACH in DFU mode", kOut, DFU_DETACH, 0},
      {"unknown request", kOut, 7, 0},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh device, since the stall leaves the last one in dfuERROR. GETSTATUS
    // still answers there and reports 0x0F, errSTALLEDPKT.
    DfuDevice device;
    Host host{device};
    EXPECT_EQ(host.Request(c.type, c.request, 0, c.length, std::vector<uint8_t>(c.length)).kind,
              ControlAnswer::Kind::kStall)
        << c.name;
    EXPECT_EQ(host.Status(), std::make_tuple(0x0F, 0u, DfuState::dfuERROR)) << c.name;
  }
  DfuDevice device;
  Host host{device};
  host.Dnload(0, {1});
  // In dfuDNLOAD_SYNC only GETSTATUS and GETSTATE are allowed.
  EXPECT_EQ(host.Request(kIn, DFU_GETSTATE, 0, 1).data, std::vector<uint8_t>{3});
  // GETSTATE answered 3, dfuDNLOAD_SYNC, without leaving that state, so ABORT still meets it and
  // is stalled.
  EXPECT_EQ(host.Request(kOut, DFU_ABORT, 0, 0).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(device.State(), DfuState::dfuERROR);
}

TEST(DfuDevice, AbortReturnsToIdleFromTheIdleStates) {
  DfuDevice device;
  Host host{device};
  host.Dnload(0, {1});
  // This GETSTATUS is needed: it reaches dfuDNLOAD_IDLE, where ABORT is allowed, unlike in
  // dfuDNLOAD_SYNC.
  host.Status();
  EXPECT_EQ(host.Request(kOut, DFU_ABORT, 0, 0).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(device.State(), DfuState::dfuIDLE);
}

TEST(DfuDevice, ApplicationModeDetachesAndEntersDfuModeOnReset) {
  DfuDeviceOptions options;
  options.applicationMode = true;
  DfuDevice device(options);
  EXPECT_EQ(device.InterfaceProtocol(), 0x01);
  Host host{device};
  EXPECT_EQ(std::get<2>(host.Status()), DfuState::appIDLE);
  // In application mode a refused request leaves the state alone instead of leading to dfuERROR.
  EXPECT_EQ(host.Dnload(0, {1}).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(device.State(), DfuState::appIDLE);
  // The value is the detach time in ms: a reset at 100 falls within 500 and enters DFU mode.
  EXPECT_EQ(host.Request(kOut, DFU_DETACH, 500, 0).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(device.State(), DfuState::appDETACH);
  device.BusReset(100);
  EXPECT_EQ(device.State(), DfuState::dfuIDLE);
  EXPECT_EQ(device.InterfaceProtocol(), 0x02);
  // Byte 16 is bInterfaceProtocol: 9 bytes of configuration header plus offset 7. It changes from
  // 1 to 2 with the mode.
  EXPECT_EQ(device.ConfigurationDescriptor()[16], 0x02);

  // Without a reset within the detach time the device stays in its application.
  DfuDevice again(options);
  Host late{again};
  late.Request(kOut, DFU_DETACH, 500, 0);
  // The limit is exclusive: at exactly 500 ms the detach has already lapsed.
  late.now = 500;
  EXPECT_EQ(std::get<2>(late.Status()), DfuState::appIDLE);
}

TEST(DfuDevice, FaultsStallDropDelayShortenOrFailChosenRequests) {
  DfuDeviceOptions options;
  // After the action come the request, whether it is a class request, how many matches to skip and
  // how many to hit. The class flag is needed because numbers overlap: 6 is GET_DESCRIPTOR as a
  // standard request but ABORT in DFU. Skip 1, hit 1 on GETSTATE gives answered, stalled,
  // answered.
  options.faults = {
      {DfuFault::Action::kStall, DFU_GETSTATE, true, 1, 1},
      {DfuFault::Action::kNoAnswer, 6, false, 0, 1},
      {DfuFault::Action::kDelay, DFU_GETSTATUS, true, 0, 1, 250},
      {DfuFault::Action::kShortAnswer, 0, false, 0, 1, 0, 0},
      {DfuFault::Action::kDfuError, DFU_DNLOAD, true, 1, 1, 0, 0, DfuStatus::errPROG},
  };
  DfuDevice device(options);
  Host host{device};
  EXPECT_EQ(host.Request(kIn, DFU_GETSTATE, 0, 1).kind, ControlAnswer::Kind::kAck);  // skipped
  EXPECT_EQ(host.Request(kIn, DFU_GETSTATE, 0, 1).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(host.Request(kIn, DFU_GETSTATE, 0, 1).kind, ControlAnswer::Kind::kAck);  // used up
  EXPECT_EQ(host.Request(0x80, 6, 0x0100, 18).kind, ControlAnswer::Kind::kNoAnswer);
  EXPECT_EQ(host.Request(0x80, 6, 0x0100, 18).data.size(), 18u);
  const ControlAnswer late = host.Request(kIn, DFU_GETSTATUS, 0, 6);
  EXPECT_EQ(late.delayMs, 250u);
  EXPECT_EQ(late.data.size(), 6u);
  EXPECT_EQ(host.Request(0x80, 0, 0, 2).data.size(), 0u);  // GET_STATUS answered with no bytes
  host.Dnload(0, {1});
  EXPECT_EQ(std::get<2>(host.Status()), DfuState::dfuDNLOAD_IDLE);
  // This is the second DNLOAD, the one the fault hits after its skip. The status is the chosen
  // errPROG, not the errSTALLEDPKT of a refused request.
  host.Dnload(1, {2});
  EXPECT_EQ(host.Status(), std::make_tuple(static_cast<int>(DfuStatus::errPROG), 0u, DfuState::dfuERROR));
}

TEST(DfuDevice, StandardRequestsOfEnumeration) {
  DfuDeviceOptions options;
  options.deviceStatus = 0x0001;
  DfuDevice device(options);
  Host host{device};
  EXPECT_EQ(host.Request(0x80, 0, 0, 2).data, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(host.Request(0x81, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(host.Request(0x82, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));
  // Host sends index 0, so this calls Control directly to name endpoint 0x81, which the device
  // does not have.
  EXPECT_EQ(device.Control(UsbSetup{0x82, 0, 0, 0x81, 2}, {}, 0).kind, ControlAnswer::Kind::kStall);
  EXPECT_EQ(host.Request(0x00, 9, 1, 0).kind, ControlAnswer::Kind::kAck);
  EXPECT_EQ(device.Configuration(), 1);
  EXPECT_EQ(host.Request(0x80, 8, 0, 1).data, std::vector<uint8_t>{1});
  // The one configuration has the value 1, so 2 is stalled; a bus reset later returns the device
  // to 0, unconfigured.
  EXPECT_EQ(host.Request(0x00, 9, 2, 0).kind, ControlAnswer::Kind::kStall);
  device.BusReset(0);
  EXPECT_EQ(device.Configuration(), 0);
}

}  // namespace
}  // namespace tarnoset::sim
