// Every control code of the driver with its buffer sizes and statuses.

#include <gtest/gtest.h>

#include "common/format.h"
#include "orvask_fixture.h"

namespace tarnoset::orvask::test {
namespace {

using namespace kernel;

// Each test sends control codes through one open handle to a simulated USB device and compares the
// status, the reported byte count, the output and the state left in the device or its extension.
// SetUp plugs the device in and opens the handle, Call sends one request, and TearDown closes the
// handle. Faults queued on the device, or allocations made to fail, have to be set before the Call
// they are meant for. Where a test reads the driver's trace, it calls FinishAndReadTrace last,
// after its final request. The debugger text builds up over a test, so it is cleared where one
// request's output matters.
class ControlCodes : public OrvaskTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because Plug and Open work on the simulated system; the device
    // has to be plugged in before there is an interface to open.
    OrvaskTest::SetUp();
    Plug();
    handle = Open();
  }
  void TearDown() override {
    // The handle goes before the system it was opened on. Some tests have closed it themselves, so
    // this Close may meet a handle that is already closed.
    handle.Close();
    OrvaskTest::TearDown();
  }
  // With the defaults a request has neither input nor output. Reply.out is cut to the bytes
  // returned: an 18-byte descriptor read with room for 64 compares equal to 18 bytes.
  Reply Call(uint32_t code, std::vector<uint8_t> in = {}, size_t out = 0) { return Ioctl(handle, code, in, out); }
  FileHandle handle;
};

TEST_F(ControlCodes, SetReadTimeoutTakesExactlyOneByte) {
  struct Case {
    std::vector<uint8_t> in;
    NTSTATUS status;
    // The timeout is held in tenths of a second, so 7 prints as 0.7 seconds. A zero byte selects
    // 50, the 5.0 seconds of the first case.
    uint32_t timeout;
    const char* printed;
  };
  // The order of the rows matters. The two rejected inputs expect 255 because the value stored by
  // the row before them must survive a bad length.
  const Case cases[] = {
      {{0}, STATUS_SUCCESS, 50, "\nUSB timeout set to 5.0 seconds"},
      {{255}, STATUS_SUCCESS, 255, "\nUSB timeout set to 25.5 seconds"},
      {{1, 2}, STATUS_INVALID_PARAMETER, 255, nullptr},
      {{}, STATUS_INVALID_PARAMETER, 255, nullptr},
      {{7}, STATUS_SUCCESS, 7, "\nUSB timeout set to 0.7 seconds"},
  };
  for (const Case& c : cases) {
    kernel().ClearDebuggerOutput();
    // Four output bytes are offered although the code returns none, so the zero byte count below
    // does not come from a missing buffer.
    const Reply reply = Call(IOCTL_SET_READ_TIMEOUT, c.in, 4);
    EXPECT_EQ(reply.status, c.status) << c.in.size();
    EXPECT_EQ(reply.bytes, 0u);
    EXPECT_EQ(Ext()->ReadTimeout, c.timeout);
    // Position 0 means the name is the first thing this call printed, which holds only because the
    // output was cleared. Rejected inputs print it too.
    EXPECT_EQ(Debugger().find("\nIOCTL_SET_READ_TIMEOUT"), 0u);
    if (c.printed != nullptr) {
      EXPECT_NE(Debugger().find(c.printed), std::string::npos) << c.printed;
    }
  }
}

TEST_F(ControlCodes, DescriptorCodesReturnAtMostTheOutputLength) {
  const std::vector<uint8_t> deviceDescriptor = device->DeviceDescriptor();
  const std::vector<uint8_t> config = Config();
  struct Case {
    uint32_t code;
    size_t out;
    std::vector<uint8_t> want;
  };
  // A buffer larger than the descriptor gets just the descriptor, a smaller one gets its
  // beginning, and a length of 0 is still a success. Nine bytes are the configuration header
  // alone, which a caller can read first to learn wTotalLength.
  const Case cases[] = {
      {IOCTL_GET_DEVICE_DESCRIPTOR, 18, deviceDescriptor},
      {IOCTL_GET_DEVICE_DESCRIPTOR, 64, deviceDescriptor},
      {IOCTL_GET_DEVICE_DESCRIPTOR, 8, {deviceDescriptor.begin(), deviceDescriptor.begin() + 8}},
      {IOCTL_GET_DEVICE_DESCRIPTOR, 0, {}},
      {IOCTL_GET_CONFIGURATION_DESCRIPTORS, 65535, config},
      {IOCTL_GET_CONFIGURATION_DESCRIPTORS, 9, {config.begin(), config.begin() + 9}},
  };
  for (const Case& c : cases) {
    // The input is ignored.
    const Reply reply = Call(c.code, std::vector<uint8_t>(18, 0x55), c.out);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytes, c.want.size()) << c.code << " " << c.out;
    EXPECT_EQ(reply.out, c.want);
  }
}

TEST_F(ControlCodes, SpecifiedDescriptorTakesExactlySixteenBytes) {
  // Four 32-bit values pack into the 16 bytes that the driver insists on.
  const auto request = [](uint32_t type, uint32_t size, uint32_t index, uint32_t language) {
    const auto packed = SpecifiedDescriptorRequest{type, size, index, language}.Pack();
    return std::vector<uint8_t>(packed.begin(), packed.end());
  };
  Reply reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, request(3, 256, 0, 0), 256);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // String index 0 is the list of languages: length 4, type 3, then 0x0409 with its low byte
  // first.
  EXPECT_EQ(Hex(reply.out), "04030904");
  EXPECT_NE(Debugger().find("\nType:3 Size:0100 index:0000 LangID:0000"), std::string::npos);
  // Only the low byte of type and index, the low 16 bits of the language.
  reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, request(0x1203, 256, 0x502, 0x10409), 4);
  // The first byte is the full length, not the length returned: 16 characters of 2 bytes plus a
  // 2-byte header make 34, or 0x22. The masked request is type 3, index 2, language 0x0409.
  EXPECT_EQ(Hex(reply.out), "22034800");  // "Handset boot ROM", cut to 4 bytes
  // 15 and 17 lie on either side of the right size, so neither a short nor a long input is
  // accepted.
  for (size_t size : {0u, 15u, 17u}) {
    reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, std::vector<uint8_t>(size), 256);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << size;
    EXPECT_EQ(reply.bytes, 0u);
  }
  // A failed read (stalled, or no memory for the size asked) is 0 bytes and success.
  reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, request(3, 256, 9, 0x409), 256);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
  reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, request(3, 0xFFFFFFFF, 0, 0), 256);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
  // wLength is 16 bits: a larger size is refused by the USB stack.
  reply = Call(IOCTL_GET_SPECIFIED_DESCRIPTOR, request(3, 0x10000, 0, 0), 256);
  // The low 16 bits of 0x10000 are 0. Only the byte count is checked here.
  EXPECT_EQ(reply.bytes, 0u);
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "Getting descriptor type 03"));
  EXPECT_TRUE(TraceHas(trace, "No descriptor memory"));
}

TEST_F(ControlCodes, StatusesAreThreeWordsAndFrameInfoThreeLongs) {
  Reply reply = Call(IOCTL_GET_STATUSES, {}, 6);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(Hex(reply.out), "000000000000");
  // Four bytes hold the first two of the three words; 64 bytes of room still give only 6.
  EXPECT_EQ(Call(IOCTL_GET_STATUSES, {}, 4).bytes, 4u);
  EXPECT_EQ(Call(IOCTL_GET_STATUSES, {}, 64).bytes, 6u);

  // The frame counter follows the simulated clock at one frame per millisecond, so 4321 ms gives
  // frame 4321.
  clock.AdvanceMs(4321);
  reply = Call(IOCTL_GET_FRAME_INFO, {}, 12);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // Unpack reads 12 bytes from the output, so the test has to stop here if fewer came.
  ASSERT_EQ(reply.bytes, 12u);
  const FrameInfo info = FrameInfo::Unpack(std::span<const uint8_t, 12>(reply.out.data(), 12));
  // A full-speed bus carries 12 Mbit/s, which is 12000 bit times in a frame of 1 ms.
  EXPECT_EQ(info.frameLength, 12000u);
  EXPECT_EQ(info.frameNumber, 4321u);
  EXPECT_EQ(info.frameAlterNumber, 4321u);
  // The cut may fall inside a field: 5 bytes are the first long and one byte of the second.
  EXPECT_EQ(Call(IOCTL_GET_FRAME_INFO, {}, 5).bytes, 5u);
}

TEST_F(ControlCodes, StatusWordsThatDoNotComeWholeStayZero) {
  // Request 0 is the standard GET_STATUS. The fault makes the device answer it with no data while
  // the transfer itself succeeds.
  sim::DfuFault zeroBytes{sim::DfuFault::Action::kShortAnswer, 0, false, 0, 1, 0, 0};
  device->AddFault(zeroBytes);
  Reply reply = Call(IOCTL_GET_STATUSES, {}, 6);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // The count separates this case from the stall below: an empty answer leaves its word zero and
  // all 6 bytes are still reported, while a stall gives 0 bytes.
  EXPECT_EQ(reply.bytes, 6u);
  EXPECT_EQ(Hex(reply.out), "000000000000");
  // A stalled status request fails the read: 0 bytes, success.
  device->AddFault({sim::DfuFault::Action::kStall, 0, false, 0, 1});
  reply = Call(IOCTL_GET_STATUSES, {}, 6);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
}

TEST_F(ControlCodes, StatusWordsComeInOrderDeviceInterfaceEndpoint) {
  // The device status is an option given at plug time, so the device has to be replaced. The
  // removal of the old one waits for its last handle, so that handle is closed first.
  handle.Close();
  backend->Unplug(port);
  kernel().pnp().WaitIdle();
  sim::DfuDeviceOptions options;
  // The two bytes differ, so the expected 0102 shows the low byte coming first as well as the
  // device word coming before the other two.
  options.deviceStatus = 0x0201;
  Plug(options);
  handle = Open();
  EXPECT_EQ(Hex(Call(IOCTL_GET_STATUSES, {}, 6).out), "010200000000");
}

TEST_F(ControlCodes, FunctionalDescriptorIsUnpackedOrNotFound) {
  // The descriptor is looked up in the configuration that the caller passes in, which is why the
  // altered copies below change the result without touching the device.
  Reply reply = Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, Config(), 10);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // bLength 9, type 0x21, attributes 7, reserved, detach 1000, transfer 4096, version 1.10.
  EXPECT_EQ(Hex(reply.out), "09210700e80300101001");
  EXPECT_EQ(Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, Config(), 4).bytes, 4u);

  std::vector<uint8_t> other = Config();
  // Offset 14 is bInterfaceClass: 9 bytes of configuration header plus 5 into the interface
  // descriptor.
  other[14] = 0xFF;  // not a DFU interface any more
  reply = Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, other, 10);
  EXPECT_EQ(reply.status, kDfuInterfaceNotFound);
  // A missing descriptor is reported by the status alone; the output still comes back at full
  // length, filled with zeros.
  EXPECT_EQ(Hex(reply.out), "00000000000000000000");

  // The interface is the last descriptor: no room for the functional one.
  const std::vector<uint8_t> config = Config();
  // Eighteen bytes are the 9-byte configuration header and the 9-byte interface descriptor;
  // wTotalLength is lowered to match.
  std::vector<uint8_t> last(config.begin(), config.begin() + 18);
  last[2] = 18;
  // The padding consists of 0x21, the type of a functional descriptor. A search that ran past
  // wTotalLength could take these bytes for a match.
  last.resize(27, 0x21);  // bytes beyond wTotalLength are not the descriptor's
  EXPECT_EQ(Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, last, 10).status, kDfuInterfaceNotFound);

  std::vector<uint8_t> cut = Config();
  cut.resize(20);  // wTotalLength 27 beyond the input
  reply = Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, cut, 10);
  EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reply.bytes, 0u);
  // The length field takes bytes 2 and 3, so three bytes do not even hold it whole.
  EXPECT_EQ(Call(IOCTL_GETFUNCTIONNALDESCRIPTOR, {9, 2, 27}, 10).status, STATUS_INVALID_PARAMETER);
}

TEST_F(ControlCodes, DownloadSendsTheDataAfterTheDescriptorAndReportsWhatWasTaken) {
  // The input is a 2-byte block number, the 27-byte configuration and then the data, so the three
  // data bytes start at offset 29.
  Reply reply = Call(IOCTL_DFU_DNLOAD, DfuTransferInput(7, Config(), std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // For a download the byte count is what the device took, as there is no output to measure.
  EXPECT_EQ(reply.bytes, 3u);
  ASSERT_EQ(device->Memory()->blocks.size(), 1u);
  EXPECT_EQ(device->Memory()->blocks[0].number, 7);
  EXPECT_EQ(device->Memory()->blocks[0].data, (std::vector<uint8_t>{1, 2, 3}));

  // This is more than a check. Under the DFU protocol GETSTATUS moves the device out of its sync
  // state, and without it the next block would not be accepted.
  reply = Call(IOCTL_DFU_GETSTATUS, Config(), 6);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(Hex(reply.out), "000000000500");  // OK, dfuDNLOAD_IDLE

  // More than 4096 data bytes: the first 4096 go.
  std::vector<uint8_t> big(5000);
  // The changing values would expose data taken from a wrong offset, such as one that includes
  // part of the descriptor.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  reply = Call(IOCTL_DFU_DNLOAD, DfuTransferInput(8, Config(), big));
  // The request succeeds with part of the data sent, so a caller has to compare the count with its
  // own length: here 904 bytes were left behind.
  EXPECT_EQ(reply.bytes, 4096u);
  EXPECT_EQ(device->Memory()->blocks[1].data, std::vector<uint8_t>(big.begin(), big.begin() + 4096));
  Call(IOCTL_DFU_GETSTATUS, Config(), 6);

  // No data bytes: a zero-length DNLOAD ends the download.
  reply = Call(IOCTL_DFU_DNLOAD, DfuTransferInput(9, Config()));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
  EXPECT_EQ(device->Memory()->manifests, 1);
  // GETSTATUS again carries the device onward, this time through manifestation. Its attributes of
  // 7 include manifestation tolerance, so it can return to dfuIDLE, state 2, instead of waiting
  // for a reset.
  Call(IOCTL_DFU_GETSTATUS, Config(), 6);
  reply = Call(IOCTL_DFU_GETSTATE, Config(), 1);
  EXPECT_EQ(Hex(reply.out), "02");
  EXPECT_NE(Debugger().find("\nIOCTL_DFU_DNLOAD"), std::string::npos);
}

TEST_F(ControlCodes, InputsThatDoNotHoldTheirDescriptorSendNothing) {
  const std::vector<uint8_t> config = Config();
  // With no data this is exactly 2 + 27 bytes, so dropping one makes the shortest failing length.
  const std::vector<uint8_t> transfer = DfuTransferInput(0, config);
  std::vector<uint8_t> noDfu = config;
  noDfu[14] = 0x08;
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in;
  };
  // Each row breaks one condition. In the last, wTotalLength 11 is satisfied, but the descriptor
  // after the header has bLength 0; a walk that advances by bLength would stay there forever.
  const Case cases[] = {
      {"DNLOAD shorter than 2 + wTotalLength", IOCTL_DFU_DNLOAD,
       std::vector<uint8_t>(transfer.begin(), transfer.end() - 1)},
      {"DNLOAD with one byte", IOCTL_DFU_DNLOAD, {0}},
      {"UPLOAD without a descriptor", IOCTL_DFU_UPLOAD, {0, 0}},
      {"GETSTATUS with a cut descriptor", IOCTL_DFU_GETSTATUS, {config.begin(), config.begin() + 26}},
      {"DETACH with nothing", IOCTL_DFU_DETACH, {}},
      {"CLRSTATUS without a DFU interface", IOCTL_DFU_CLRSTATUS, noDfu},
      {"ABORT with wTotalLength 0", IOCTL_DFU_ABORT, {9, 2, 0, 0}},
      {"GETSTATE with a bLength 0 descriptor", IOCTL_DFU_GETSTATE, {9, 2, 11, 0, 1, 1, 0, 0x80, 50, 0, 4}},
  };
  // Opening the handle has already sent requests, so the count is compared with this starting
  // value and not with zero.
  const uint64_t before = device->Requests();
  for (const Case& c : cases) {
    const Reply reply = Call(c.code, c.in, 6);
    // A configuration without a DFU interface is an invalid parameter here, unlike in the
    // functional descriptor code, which has its own status for it.
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(reply.bytes, 0u) << c.name;
  }
  EXPECT_EQ(device->Requests(), before);
}

TEST_F(ControlCodes, UploadReadsThroughTheStagingBuffer) {
  // The 3000 bytes take two uploads: 2048, then the remaining 952.
  device->Memory()->uploadData = std::vector<uint8_t>(3000, 0xA5);
  // wTransferSize 4096 is capped at the 2048-byte staging buffer.
  Reply reply = Call(IOCTL_DFU_UPLOAD, DfuTransferInput(0, Config()), 4096);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 2048u);
  EXPECT_EQ(reply.out, std::vector<uint8_t>(2048, 0xA5));
  reply = Call(IOCTL_DFU_UPLOAD, DfuTransferInput(1, Config()), 100);
  EXPECT_EQ(reply.bytes, 100u);  // 952 came; the output holds 100
  // The second answer was shorter than the 2048 requested, which ends the upload on the device.
  // The 852 bytes that did not fit the output are gone, so a caller should offer room for a full
  // 2048.
  EXPECT_EQ(device->State(), sim::DfuState::dfuIDLE);
}

TEST_F(ControlCodes, StalledDfuRequestsSucceedWithNothingMoved) {
  device->AddFault({sim::DfuFault::Action::kStall, DFU_DNLOAD, true, 0, 1});
  Reply reply = Call(IOCTL_DFU_DNLOAD, DfuTransferInput(0, Config(), std::vector<uint8_t>{1}));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  // The zero count is the only sign of the stall. A zero-length download that worked reports the
  // same status and count, so the caller needs GETSTATUS to tell them apart.
  EXPECT_EQ(reply.bytes, 0u);
  device->AddFault({sim::DfuFault::Action::kStall, DFU_GETSTATE, true, 0, 1});
  reply = Call(IOCTL_DFU_GETSTATE, Config(), 1);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
}

TEST_F(ControlCodes, DetachClearStatusAndAbortAddressTheDfuInterface) {
  // A download error, seen through GETSTATUS and cleared.
  device->AddFault({sim::DfuFault::Action::kDfuError, DFU_DNLOAD, true, 0, 1, 0, 0, sim::DfuStatus::errWRITE});
  Call(IOCTL_DFU_DNLOAD, DfuTransferInput(0, Config(), std::vector<uint8_t>{1}));
  // The first byte, 3, is errWRITE, and the fifth, 0x0a, is state 10, dfuERROR.
  EXPECT_EQ(Hex(Call(IOCTL_DFU_GETSTATUS, Config(), 6).out), "030000000a00");
  EXPECT_EQ(Call(IOCTL_DFU_CLRSTATUS, Config(), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->State(), sim::DfuState::dfuIDLE);
  // The download and GETSTATUS bring the device to dfuDNLOAD_IDLE, so that ABORT has a state to
  // leave and the dfuIDLE below means something.
  Call(IOCTL_DFU_DNLOAD, DfuTransferInput(1, Config(), std::vector<uint8_t>{1}));
  Call(IOCTL_DFU_GETSTATUS, Config(), 6);
  kernel().ClearDebuggerOutput();
  EXPECT_EQ(Call(IOCTL_DFU_ABORT, Config(), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->State(), sim::DfuState::dfuIDLE);
  EXPECT_EQ(Debugger().find("IOCTL_DFU_ABORT"), std::string::npos);  // the one code that prints no name
  // DETACH in DFU mode is refused by the device; the request itself went.
  EXPECT_EQ(Call(IOCTL_DFU_DETACH, Config(), 0).status, STATUS_SUCCESS);
  // The error state is the evidence that DETACH reached the device, because the request's own
  // status is success.
  EXPECT_EQ(device->State(), sim::DfuState::dfuERROR);
}

TEST_F(ControlCodes, OtherCodesAreInvalidAndReadWriteMoveNothing) {
  // The low two bits of a control code are its transfer method, so 0x222006 and 0x222004 share a
  // function number but are different codes. The whole value has to match.
  for (uint32_t code : {0x222000u, 0x222048u, 0x222006u, 0x22206Cu, 0x00000000u, 0xFFFFFFFFu}) {
    kernel().ClearDebuggerOutput();
    const Reply reply = Call(code, {1, 2, 3}, 8);
    EXPECT_EQ(reply.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    EXPECT_EQ(reply.bytes, 0u);
    EXPECT_NE(Debugger().find(Format("\nDFU Invalid Code %X", code)), std::string::npos);
  }
  // This code is recognised but moves no data: it succeeds and does not fall into the invalid
  // branch.
  EXPECT_EQ(Call(IOCTL_GET_SET_CONFIGURATION, {}, 8).status, STATUS_SUCCESS);
  uint8_t buffer[16];
  EXPECT_EQ(host_.io().Read(handle, buffer).status, STATUS_SUCCESS);
  EXPECT_EQ(host_.io().Read(handle, buffer).bytes, 0u);
  EXPECT_EQ(host_.io().Write(handle, buffer).bytes, 0u);
}

TEST_F(ControlCodes, ResetDeviceResetsOnlyAConnectedDisabledPort) {
  struct Case {
    usb::PortOptions port;
    NTSTATUS status;
  };
  const Case cases[] = {
      {{true, true, true, false}, STATUS_SUCCESS},           // enabled: nothing to do
      {{true, false, true, false}, STATUS_SUCCESS},          // reset enables it
      {{true, false, false, false}, STATUS_NO_SUCH_DEVICE},  // still disabled after the reset
      {{false, false, true, false}, STATUS_NO_SUCH_DEVICE},  // nothing connected
  };
  for (const Case& c : cases) {
    // The options are set afresh for each row because a reset may itself enable the port.
    backend->SetPortOptions(port, c.port);
    EXPECT_EQ(Call(IOCTL_RESET_DEVICE).status, c.status) << c.port.connected << c.port.enabled;
  }
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "Getting port status"));
  // The value is two flags: 1 for enabled and 2 for connected, so 3 is the healthy port of the
  // first row.
  EXPECT_TRUE(TraceHas(trace, "Got port status 00000003"));
  EXPECT_TRUE(TraceHas(trace, "Resetting port"));
  EXPECT_TRUE(TraceHas(trace, "Port reset 00000000"));
}

TEST_F(ControlCodes, ResetPortCyclesTheDeviceWhichComesBackAtTheSamePath) {
  const std::string path = host_.Interfaces().front();
  EXPECT_EQ(Call(IOCTL_RESET_PORT).status, STATUS_SUCCESS);
  // The port cycle unplugs and replugs the device through the PnP manager, so the result can be
  // tested only when its work has settled.
  kernel().pnp().WaitIdle();
  // The old handle no longer reaches the device.
  EXPECT_EQ(Call(IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).status, STATUS_DEVICE_NOT_CONNECTED);
  // The old device object is held until its last handle closes, so the close and a second wait
  // come before counting the interfaces.
  handle.Close();
  kernel().pnp().WaitIdle();
  ASSERT_EQ(host_.Interfaces(), std::vector<std::string>{path});
  handle = Open();
  EXPECT_EQ(Call(IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18).bytes, 18u);
}

TEST_F(ControlCodes, EveryOpenSelectsTheConfigurationAgain) {
  // SetUp has already opened one handle, so this is the second and the expected counts are 2.
  FileHandle second = Open();
  EXPECT_TRUE(second.IsOpen());
  EXPECT_EQ(Ext()->OpenHandles, 2);
  EXPECT_NE(Ext()->ConfigurationHandle, 0u);
  // The DFU interface has no endpoints, so no pipe is opened; requests go over the default control
  // pipe.
  EXPECT_EQ(Ext()->PipeHandle, 0u);
  second.Close();
  handle.Close();
  const auto trace = FinishAndReadTrace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Select configuration worked"), 2);
  EXPECT_TRUE(TraceHas(trace, "Create File is "));
  EXPECT_TRUE(TraceHas(trace, "USBDI version 00000500 Supported version 00000200"));
  EXPECT_TRUE(TraceHas(trace, "Got basic config descr.  MaxPower 50 units of 2mA"));
  EXPECT_TRUE(TraceHas(trace, "interface Class 254 NumberOfPipes 0"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Close"), 2);
}

TEST_F(ControlCodes, SelectingAnInterfaceWithoutEndpointsSelectsButReportsNoPipe) {
  // The failure means only that no pipe was found. The configuration is in force, as the next
  // three checks show, so callers cannot read this status as an unconfigured device.
  EXPECT_EQ(UsbSelectConfiguration(Fdo()), STATUS_UNSUCCESSFUL);
  EXPECT_NE(Ext()->ConfigurationHandle, 0u);
  EXPECT_EQ(Ext()->PipeHandle, 0u);
  EXPECT_EQ(device->Configuration(), 1);
  // A device that stalls the configuration request.
  device->AddFault({sim::DfuFault::Action::kStall, 9, false, 0, 1});
  // Request 9 is SET_CONFIGURATION. A real refusal gives the same status as the missing pipe, and
  // only the trace separates them.
  EXPECT_EQ(UsbSelectConfiguration(Fdo()), STATUS_UNSUCCESSFUL);
  handle.Close();
  const auto trace = FinishAndReadTrace();
  // The request packet completed with success while the USB request block carries the stall code,
  // so both have to be examined.
  EXPECT_TRUE(TraceHas(trace, "status 00000000 URB status C0000004"));
}

TEST_F(ControlCodes, NoMemoryForTheRequestBlockOrTheStagingBuffer) {
  const uint32_t wdm = MakeTag("Wdm ");
  // The arguments are the tag, how many matching allocations pass first, how many then fail, and
  // the size to match. The size singles out one buffer among those that share the tag.
  kernel().pool().FailAllocations(wdm, 0, 1, sizeof(usb::Urb));
  Reply reply = Call(IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.bytes, 0u);
  kernel().pool().FailAllocations(wdm, 0, 1, sizeof(usb::Urb));
  // The same shortage that reads as an empty success for a descriptor is an error for a DFU
  // transfer.
  EXPECT_EQ(Call(IOCTL_DFU_DNLOAD, DfuTransferInput(0, Config(), std::vector<uint8_t>{1})).status,
            STATUS_INSUFFICIENT_RESOURCES);
  kernel().pool().FailAllocations(wdm, 0, 1, 2048);
  EXPECT_EQ(Call(IOCTL_DFU_UPLOAD, DfuTransferInput(0, Config()), 64).status, STATUS_INSUFFICIENT_RESOURCES);
  // This size belongs to the first, partial read of the configuration, whose failure is traced as
  // having no initial descriptor memory.
  kernel().pool().FailAllocations(wdm, 0, 1, 25);
  EXPECT_EQ(Call(IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, 64).bytes, 0u);
  kernel().pool().FailAllocations(MakeTag("Irp "), 0, 1);
  EXPECT_EQ(Call(IOCTL_DFU_GETSTATE, Config(), 1).status, STATUS_INSUFFICIENT_RESOURCES);
  handle.Close();
  const auto trace = FinishAndReadTrace();
  EXPECT_TRUE(TraceHas(trace, "No URB memory"));
  EXPECT_TRUE(TraceHas(trace, "No initial descriptor memory"));
}

}  // namespace
}  // namespace tarnoset::orvask::test
