// The USB handset through the in-process backend: the boot ROM's letters
// over DFU, 'J', the second-stage device and the USB loader's answers on its
// bulk pipes, and the faults a test or an option injects.

#include <gtest/gtest.h>

#include "common/dfu_protocol.h"
#include "sim/ram_loader.h"
#include "usb/bus.h"
#include "usb/usb_handset_fixture.h"
#include "usb/usbd.h"

namespace tarnoset::usb::test {
namespace {

using tarnoset::test::HostCrc;
using tarnoset::test::ParseResponse;
using tarnoset::test::Word;

// Bytes that differ between neighbouring 512-byte pieces. i * 7 alone repeats after 256 bytes, so
// pieces of 512 would look alike; i >> 9 adds one per piece. With seed 3, byte 0 is 3 and byte 512
// is 4, so a piece loaded twice or in the wrong order shows when the image is compared.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return b;
}

// 256 bytes hold 2048 bits, so a bit's place takes 11 address bits and the code has a pair of
// parity bits for each. The single bit at place 0 sets one of each pair, which gives the eleven
// ones of 0x155555.
TEST(NandEcc, KnownCodesOf256Bytes) {
  struct Case {
    Bytes head;
    uint32_t code;
  } cases[] = {{{}, 0u}, {{0x01}, 0x155555u}, {{'a', 'b', 'c'}, 0xCFu}};
  for (const Case& c : cases) {
    Bytes piece = c.head;
    piece.resize(256, 0);
    EXPECT_EQ(sim::NandEcc256(piece.data()), c.code) << c.head.size();
  }
}

TEST_F(UsbHandsetTest, BootRomLettersOverDfuThenTheSecondStageOnANewPort) {
  Start();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  EXPECT_EQ(rom->Info().vendorId, 0x1209);
  EXPECT_EQ(rom->Info().productId, 0x0001);
  EXPECT_EQ(rom->Info().interfaceClass, 0xFE);
  EXPECT_EQ(rom->Info().interfaceSubClass, 0x01);

  // Answers travel as uploads after their request.
  struct Asked {
    char letter;
    Bytes answer;
  } asked[] = {{'P', Bytes(std::begin(sim::kProductId), std::end(sim::kProductId))},
               {'Q', Bytes(std::begin(sim::kRomInfo), std::end(sim::kRomInfo))},
               {'V', Bytes(std::begin(sim::kScromVersion), std::end(sim::kScromVersion))}};
  for (const Asked& a : asked) {
    ASSERT_TRUE(Download(*rom, {static_cast<uint8_t>(a.letter)})) << a.letter;
    EXPECT_EQ(Upload(*rom), a.answer) << a.letter;
  }
  Bytes dongle(21, 0);
  dongle[0] = 'D';
  EXPECT_TRUE(Download(*rom, dongle)) << "'D' with 20 zero bytes";

  // 19360 is 37 * 512 + 416, so the load ends in a short piece; the count at the end of the test
  // rests on this size.
  const Bytes image = Pattern(19360, 3);
  const uint32_t romPort = rom->Info().port;
  std::shared_ptr<BackendDevice> stage = BootSecondStage(image);
  ASSERT_TRUE(stage);
  EXPECT_EQ(recorder.Removed(), std::vector<uint32_t>{romPort});
  EXPECT_NE(stage->Info().port, romPort);
  EXPECT_EQ(stage->Info().vendorId, 0x1209);
  EXPECT_EQ(stage->Info().productId, 0x0002);
  EXPECT_EQ(stage->Info().interfaceClass, 0xFF);
  EXPECT_EQ(handset->StartedImage(), image);

  // The old device is gone for good.
  Bytes status(6);
  // rom still owns its object though the device has left the bus, so the request returns a status
  // instead of touching something freed. 0xA1 is a class request to an interface, from device to
  // host.
  EXPECT_EQ(Control(*rom, 0xA1, DFU_GETSTATUS, 0, status).status, TransferStatus::kNoDevice);

  // 38 loads: 37 of 512 bytes with count byte 127, one of 416 with 103.
  int loads = 0;
  for (const auto& e : Events()) {
    if (e.value("request", "") != "L") continue;
    ++loads;
    EXPECT_TRUE(e["count_fits"].get<bool>());
    // The count byte is the number of 32-bit words less one: 512 / 4 - 1 = 127 for the full pieces
    // and 416 / 4 - 1 = 103 for the last.
    EXPECT_EQ(e["count_byte"].get<int>(), loads <= 37 ? 127 : 103);
  }
  EXPECT_EQ(loads, 38);
}

TEST_F(UsbHandsetTest, SecondStageDescriptorsNameTheTwoBulkPipes) {
  sim::UsbHandsetOptions options;
  options.highSpeed = true;
  Start(options);
  std::shared_ptr<BackendDevice> stage = BootSecondStage(Bytes(64, 0x11));
  ASSERT_TRUE(stage);
  // The request asks for more than there is, and Control shrinks the buffer to what came: 9 bytes
  // of configuration, 9 of interface and 7 for each of the two endpoints make 32.
  Bytes config(255);
  ASSERT_EQ(Control(*stage, 0x80, 6, 0x0200, config).status, TransferStatus::kCompleted);
  ASSERT_EQ(config.size(), 32u);
  EXPECT_EQ(config[9 + 4], 2) << "endpoints of the interface";
  EXPECT_EQ(config[9 + 5], 0xFF) << "vendor class";
  EXPECT_EQ(Bytes(config.begin() + 18, config.end()),
            (Bytes{7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0}));
}

// Fixture for tests that begin with the loader already running: Boot comes first in a test, then
// commands go through Command, or through Send and Read where the answer is not one 64-byte frame.
class SecondStage : public UsbHandsetTest {
 protected:
  void Boot(sim::UsbHandsetOptions options = {}, std::vector<uint32_t> bad = {5}) {
    Start(options, bad);
    stage = BootSecondStage(Bytes(256, 0x5A));
    ASSERT_TRUE(stage);
  }
  // Sends one command and reads one 64-byte frame. EXPECT_TRUE is used because ASSERT_TRUE cannot
  // stand in a function that returns a value. A command with more to say, such as the ECC codes of
  // a write, leaves the rest for the caller to read.
  tarnoset::test::Response Command(uint16_t code, std::vector<uint32_t> params, const Bytes& data = {}) {
    EXPECT_TRUE(Send(*stage, code, std::move(params), data));
    return ParseResponse(Read(*stage, 64));
  }
  std::shared_ptr<BackendDevice> stage;
};

TEST_F(SecondStage, LoaderAnswersWithFramesWhereTheSerialOneAcknowledges) {
  Boot();
  // No start signal over USB: nothing waits on the IN pipe.
  const auto id = Command(sim::CMD_READ_NAND_ID, {});
  EXPECT_EQ(id.magic, 0xAA55);
  EXPECT_EQ(id.r[0], 0xECu);
  EXPECT_EQ(id.r[1], 0xA1u);
  const auto param = Command(sim::CMD_SET_NAND_PARAM, {1024, 0x20000, 2048, 64, 0, 0});
  EXPECT_EQ(param.magic, 0xAA55);
  EXPECT_EQ(param.status, 0u);

  // CMD_INIT_SDI: the twelve words from the base at offsets 12 to 56.
  ASSERT_TRUE(Send(*stage, sim::CMD_INIT_SDI, {0, 0x20F00000}));
  const Bytes sdi = Read(*stage, 64);
  ASSERT_EQ(sdi.size(), 64u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(Word(&sdi[12 + 4 * i]), 0x20F00000u + i) << i;
  EXPECT_EQ(Word(&sdi[60]), 0u);
}

TEST_F(SecondStage, RangeEraseSkipsFactoryBadBlocksAndStopsAtAFailure) {
  Boot();
  // Program something into blocks 1..9 first through the USB write.
  handset->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) {
    const Bytes zeros(2048, 0);
    for (uint32_t b = 1; b < 10; ++b) {
      // Page b * 64 is the first of block b. One page of zeros is enough to tell an erased block,
      // which reads 0xFF, from one that was left alone. The bad block is not programmed.
      if (!flash.IsBad(b)) flash.ProgramPages(uint64_t{b} * 64, 1, 2048, zeros.data(), nullptr);
    }
  });
  // The last parameter is the end of the range and not part of it: 1 and 10 erase blocks 1 to 9.
  const auto erased = Command(sim::CMD_ERASE_BLOCK, {1, 0, 0, 10});
  EXPECT_EQ(erased.magic, 0xAA55);
  EXPECT_EQ(erased.status, 0u);
  handset->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) {
    for (uint32_t b = 1; b < 10; ++b) {
      // Block 5 was not programmed above, so its contents say nothing about the erase; the event
      // log is asked instead.
      if (flash.IsBad(b)) continue;
      uint8_t first = 0;
      flash.ReadPage(uint64_t{b} * 64, &first, 1);
      EXPECT_EQ(first, 0xFF) << "block " << b;
    }
  });
  const auto seen = Events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["skipped_bad"], nlohmann::json::array({5}));

  handset->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) { flash.FailEraseOf(12); });
  const auto failed = Command(sim::CMD_ERASE_BLOCK, {10, 0, 0, 20});
  EXPECT_EQ(failed.magic, 0xAA55);
  EXPECT_NE(failed.status, 0u);
  EXPECT_EQ(failed.r[3], 12u) << "the block that failed";
}

TEST_F(SecondStage, MultiPageWriteAnswersWithEightEccCodesPerPage) {
  Boot();
  // Page k starts with 0x01, the rest zero: piece 0 of each page codes
  // 0x155555, the other seven 0.
  Bytes data(64 * 2048, 0);
  for (size_t k = 0; k < 64; ++k) data[k * 2048] = 0x01;
  const auto frame = Command(sim::CMD_WRITE_MULTI_PAGE, {2, 0, 64, 2048, 64 * 2048, 0, 0}, data);
  EXPECT_EQ(frame.magic, 0xAA55);
  EXPECT_EQ(frame.status, 0u);
  // The codes come after the frame, as a separate read: 2048 / 256 = 8 pieces per page at 4 bytes
  // per code make 32 bytes per page. The frame must be read first, or its bytes would be taken for
  // codes.
  const Bytes ecc = Read(*stage, 64 * 32, 5000);
  ASSERT_EQ(ecc.size(), 64u * 32);
  for (size_t piece = 0; piece < 64 * 8; ++piece) {
    EXPECT_EQ(Word(&ecc[piece * 4]), piece % 8 == 0 ? 0x155555u : 0u) << piece;
  }
  // Read back with the loader's CRC, checked with zlib's.
  ASSERT_TRUE(Send(*stage, sim::CMD_READ_BLOCK, {2, 64, 2048}));
  // The answer is the block and then a frame of 64 bytes, 131136 bytes in one read. The size is
  // asserted because the iterators below count back from the end.
  const Bytes back = Read(*stage, 64 * 2048 + 64);
  ASSERT_EQ(back.size(), 64u * 2048 + 64);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  const auto tail = ParseResponse(Bytes(back.end() - 64, back.end()));
  EXPECT_EQ(tail.crc, HostCrc(data));
}

TEST_F(SecondStage, FailedProgramSendsNoEccCodes) {
  Boot();
  handset->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) { flash.FailProgramOf(3, 1); });
  // One page of zeros would have eight codes of 0, so 32 zero bytes left on the pipe would be read
  // where the next frame's 0xAA55 belongs.
  const auto frame = Command(sim::CMD_WRITE_MULTI_PAGE, {3, 0, 1, 2048, 2048, 0, 0}, Bytes(2048, 0));
  EXPECT_EQ(frame.magic, 0xAA55);
  EXPECT_NE(frame.status, 0u);
  // The next command's answer comes next, not stale ECC bytes.
  const auto id = Command(sim::CMD_READ_NAND_ID, {});
  EXPECT_EQ(id.magic, 0xAA55);
  EXPECT_EQ(id.r[0], 0xECu);
}

TEST_F(SecondStage, WrongSdiWordIsTheInjectedOne) {
  Boot();
  // Words are counted from 0, so word 2 is the one at offset 12 + 4 * 2 = 20; the other eleven
  // must still be right.
  handset->WithLock([](sim::NandFlash&, sim::HandsetFaults& faults) { faults.sdiWrongWord = 2; });
  ASSERT_TRUE(Send(*stage, sim::CMD_INIT_SDI, {0, 0x20F00000}));
  const Bytes sdi = Read(*stage, 64);
  ASSERT_EQ(sdi.size(), 64u);
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(Word(&sdi[12 + 4 * i]) == 0x20F00000u + i, i != 2) << i;
  }
}

TEST_F(SecondStage, AnswerWaitsForTheFlashBusyTime) {
  Boot();
  handset->WithLock([](sim::NandFlash& flash, sim::HandsetFaults&) { flash.timings.eraseUsPerBlock = 2000; });
  ASSERT_TRUE(Send(*stage, sim::CMD_ERASE_BLOCK, {20, 0, 0, 30}));
  // Declared before the transfer because its callback writes to them by reference; they are
  // destroyed after the handle.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  TransferResult result;
  Bytes frame(64);
  auto transfer = stage->SubmitBulk(0x81, frame.data(), 64, 0, [&](const TransferResult& r) {
    std::lock_guard lock(m);
    result = r;
    done = true;
    cv.notify_all();
  });
  // Ten blocks of 2 ms: the frame is due after 20 ms of the bus's clock.
  clock.AdvanceMs(19);
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(done);
  }
  clock.AdvanceMs(1);
  std::unique_lock lock(m);
  // The bus clock is moved by hand, but the callback is awaited in real time, up to 5 seconds. The
  // predicate covers a callback that ran before the wait began.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_EQ(result.status, TransferStatus::kCompleted);
  EXPECT_EQ(ParseResponse(frame).status, 0u);
}

TEST_F(SecondStage, UnplugAfterNCommandsTakesTheDeviceOffTheBus) {
  sim::UsbHandsetOptions options;
  Boot(options);
  handset->WithLock([](sim::NandFlash&, sim::HandsetFaults& faults) { faults.unplugAfter = 2; });
  const size_t removed = recorder.Removed().size();
  EXPECT_EQ(Command(sim::CMD_READ_NAND_ID, {}).magic, 0xAA55);
  ASSERT_TRUE(Send(*stage, sim::CMD_READ_NAND_ID, {}));
  ASSERT_TRUE(recorder.WaitRemovals(removed + 1));
  EXPECT_EQ(recorder.Removed().back(), stage->Info().port);
  Bytes frame(64);
  EXPECT_EQ(BulkTransferSync(*stage, 0x81, frame.data(), 64, 0).status, TransferStatus::kNoDevice);
}

TEST_F(UsbHandsetTest, SecondStageThatNeverAppears) {
  sim::UsbHandsetOptions options;
  options.noSecondStage = true;
  Start(options);
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  ASSERT_TRUE(Download(*rom, {'S', 0, 0, 0, 0}));
  // The count byte 0 announces one word and four bytes follow, the smallest load that gives 'J'
  // something to start.
  ASSERT_TRUE(Download(*rom, {'L', 0, 1, 2, 3, 4}));
  ASSERT_TRUE(Download(*rom, {'S', 0, 0, 0, 0}));
  ASSERT_TRUE(Download(*rom, {'J'}));
  ASSERT_TRUE(recorder.WaitRemovals(1));
  // A minute of the test's clock passes without a real wait; a second stage that was merely late
  // would show as a second arrival.
  clock.AdvanceMs(60000);
  EXPECT_EQ(recorder.Arrivals(), 1u);
  EXPECT_EQ(handset->StageNow(), sim::UsbHandset::Stage::kGone);
}

TEST_F(UsbHandsetTest, JumpWithNothingLoadedHangsTheHandset) {
  Start();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  ASSERT_TRUE(Download(*rom, {'S', 0, 0, 0x10, 0}));
  ASSERT_TRUE(Download(*rom, {'J'}));
  ASSERT_TRUE(recorder.WaitRemovals(1));
  clock.AdvanceMs(1000);
  EXPECT_EQ(recorder.Arrivals(), 1u);
}

TEST_F(UsbHandsetTest, MalformedRequestsEndInDfuError) {
  Start();
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  // In turn: an 'S' with three of its four bytes, an 'L' whose count 0 promises four bytes but
  // brings two, a 'P' with a byte too many, an unknown letter, and a 'J' with a byte too many.
  const Bytes bad[] = {{'S', 0, 0, 0}, {'L', 0, 1, 2}, {'P', 0}, {'Z'}, {'J', 1}};
  for (const Bytes& request : bad) {
    Bytes block = request;
    ASSERT_EQ(Control(*rom, 0x21, DFU_DNLOAD, 0, block).status, TransferStatus::kCompleted);
    // The bad block itself is taken like a good one. The error shows in the second status, after
    // the zero-length block has ended the download.
    ASSERT_EQ(GetStatus(*rom).state, static_cast<uint8_t>(DfuState::dfuDNLOAD_IDLE));
    Bytes none;
    ASSERT_EQ(Control(*rom, 0x21, DFU_DNLOAD, 1, none).status, TransferStatus::kCompleted);
    const DfuStatusReply s = GetStatus(*rom);
    EXPECT_EQ(s.state, static_cast<uint8_t>(DfuState::dfuERROR)) << request[0];
    EXPECT_NE(s.status, 0) << request[0];
    Bytes clear;
    // Clearing the status leaves dfuERROR, without which the next case could not start its
    // download.
    ASSERT_EQ(Control(*rom, 0x21, DFU_CLRSTATUS, 0, clear).status, TransferStatus::kCompleted);
  }
  // Still the ROM: nothing jumped.
  EXPECT_EQ(handset->StageNow(), sim::UsbHandset::Stage::kRom);
}

TEST_F(UsbHandsetTest, BusyDeviceAsksForItsPollTime) {
  sim::UsbHandsetOptions options;
  options.dfu.busyPhase = true;
  options.dfu.pollTimeoutMs = 40;
  Start(options);
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  Bytes block{'S', 0, 0, 0, 0};
  ASSERT_EQ(Control(*rom, 0x21, DFU_DNLOAD, 0, block).status, TransferStatus::kCompleted);
  DfuStatusReply s = GetStatus(*rom);
  EXPECT_EQ(s.state, static_cast<uint8_t>(DfuState::dfuDNBUSY));
  EXPECT_EQ(s.pollMs, 40u);
  clock.AdvanceMs(40);
  s = GetStatus(*rom);
  EXPECT_EQ(s.state, static_cast<uint8_t>(DfuState::dfuDNLOAD_IDLE));
}

TEST_F(UsbHandsetTest, InjectedDfuErrorOnADownload) {
  sim::UsbHandsetOptions options;
  // The 'S' request below is well formed, so the error can come from the injected fault alone. It
  // spares block 0 and strikes at block 1, the zero-length one: that transfer completes, and the
  // status after it carries errWRITE.
  options.dfu.faults = {{sim::DfuFault::Action::kDfuError, DFU_DNLOAD, true, 1, 1, 0, 0, DfuStatus::errWRITE}};
  Start(options);
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  ASSERT_TRUE(rom);
  Bytes block{'S', 0, 0, 0, 0};
  ASSERT_EQ(Control(*rom, 0x21, DFU_DNLOAD, 0, block).status, TransferStatus::kCompleted);
  EXPECT_EQ(GetStatus(*rom).state, static_cast<uint8_t>(DfuState::dfuDNLOAD_IDLE));
  Bytes none;
  ASSERT_EQ(Control(*rom, 0x21, DFU_DNLOAD, 1, none).status, TransferStatus::kCompleted);
  const DfuStatusReply s = GetStatus(*rom);
  EXPECT_EQ(s.state, static_cast<uint8_t>(DfuState::dfuERROR));
  EXPECT_EQ(s.status, static_cast<uint8_t>(DfuStatus::errWRITE));
}

TEST_F(UsbHandsetTest, PowerCycleBringsTheBootRomBackWithItsMemoryEmpty) {
  Start();
  std::shared_ptr<BackendDevice> stage = BootSecondStage(Bytes(64, 0x22));
  ASSERT_TRUE(stage);
  const size_t arrivals = recorder.Arrivals();
  handset->PowerOn(timers.NowMs());
  backend->Refresh(occupant);
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(arrivals + 1);
  ASSERT_TRUE(rom);
  EXPECT_EQ(rom->Info().productId, 0x0001);
  EXPECT_EQ(recorder.Removed().back(), stage->Info().port);
  // Nothing loaded since: a jump hangs.
  ASSERT_TRUE(Download(*rom, {'S', 0, 0, 0, 0}));
  ASSERT_TRUE(Download(*rom, {'J'}));
  EXPECT_TRUE(handset->StartedImage().empty());
}

}  // namespace
}  // namespace tarnoset::usb::test

namespace tarnoset::usb::test {
namespace {

using namespace kernel;

// The bus device on the same backend: the second stage as a function
// driver sees it.
class StageOnTheBus : public UsbHandsetTest {
 protected:
  // UsbBus needs a backend when it is built. This one reports nothing; the devices reach the bus
  // through recorder.forward instead.
  struct NoBackend final : UsbBackend {
    void SetListener(BackendListener*) override {}
  };

  // The forward is cut before the base fixture shuts down, so the recorder passes nothing more to
  // the bus, and the bus itself lives until that shutdown is over.
  void TearDown() override {
    recorder.forward = nullptr;
    UsbHandsetTest::TearDown();
    bus.reset();
  }

  // Sends one URB down to the device and waits for it. The event and the status block are on this
  // stack frame, so the function must not return before the IRP has completed; the wait sees to
  // that. The result comes from the status block, as IoCallDriver itself says STATUS_PENDING.
  NTSTATUS Send(DeviceObject* pdo, Urb& urb) {
    Event done(kernelObject, NotificationEvent, false);
    IoStatusBlock status;
    Irp* irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true, &done, &status);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    KeWaitForSingleObject(done, nullptr);
    return status.Status;
  }

  NoBackend none;
  std::unique_ptr<UsbBus> bus = std::make_unique<UsbBus>(kernelObject, none);
};

TEST_F(StageOnTheBus, BulkUrbsReachTheLoaderThroughTheSelectedPipes) {
  recorder.forward = bus.get();
  Start();
  std::shared_ptr<BackendDevice> stage = BootSecondStage(Bytes(64, 0x33));
  ASSERT_TRUE(stage);
  // Plug and play does its work apart from this thread; without the wait PhysicalDevice could
  // still find no device object.
  kernelObject.pnp().WaitIdle();
  DeviceObject* pdo = bus->PhysicalDevice(stage->Info().port);
  ASSERT_NE(pdo, nullptr);

  Bytes config(32);
  Urb get;
  UsbBuildGetDescriptorRequest(&get, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), 32);
  ASSERT_EQ(Send(pdo, get), STATUS_SUCCESS);
  UsbdInterfaceListEntry list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, nullptr, -1, -1, 0xFF, -1, -1), nullptr}, {}};
  ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
  PoolPtr<Urb> select = USBD_CreateConfigurationRequestEx(kernelObject, config, std::span(list, 1));
  ASSERT_TRUE(select);
  // This request fills in the pipe handles. Interface points into the URB, so select has to live
  // as long as in and out are used.
  ASSERT_EQ(Send(pdo, *select), STATUS_SUCCESS);
  ASSERT_EQ(list[0].Interface->NumberOfPipes, 2u);
  const UsbdPipeInformation& in = list[0].Interface->Pipes[0];
  const UsbdPipeInformation& out = list[0].Interface->Pipes[1];
  EXPECT_EQ(in.EndpointAddress, 0x81);
  EXPECT_EQ(out.EndpointAddress, 0x02);
  EXPECT_EQ(in.PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(in.MaximumPacketSize, 64);

  Bytes frame = tarnoset::test::CommandFrame(sim::CMD_READ_NAND_ID);
  Urb write;
  write.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  write.UrbBulkOrInterruptTransfer = {out.PipeHandle, USBD_TRANSFER_DIRECTION_OUT, 64, frame.data()};
  ASSERT_EQ(Send(pdo, write), STATUS_SUCCESS);
  Bytes answer(64);
  Urb read;
  read.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.UrbBulkOrInterruptTransfer = {in.PipeHandle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64,
                                     answer.data()};
  ASSERT_EQ(Send(pdo, read), STATUS_SUCCESS);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);
  const auto response = ParseResponse(answer);
  EXPECT_EQ(response.magic, 0xAA55);
  EXPECT_EQ(response.r[0], 0xECu);

  // A read posted before its command waits without holding up the write,
  // and takes the answer the write brings.
  Bytes early(64);
  Urb pendingRead;
  pendingRead.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  pendingRead.UrbBulkOrInterruptTransfer = {in.PipeHandle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64,
                                            early.data()};
  // This read needs its own event, status block and IRP, because Send would wait here and never
  // get to the write that brings the answer.
  Event readDone(kernelObject, NotificationEvent, false);
  IoStatusBlock readStatus;
  Irp* readIrp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true,
                                               &readDone, &readStatus);
  IoGetNextIrpStackLocation(readIrp)->Parameters.Others.Argument1 = &pendingRead;
  ASSERT_EQ(IoCallDriver(pdo, readIrp), STATUS_PENDING);
  Bytes sdi = tarnoset::test::CommandFrame(sim::CMD_INIT_SDI, {0, 0x20F00000});
  write.UrbBulkOrInterruptTransfer = {out.PipeHandle, USBD_TRANSFER_DIRECTION_OUT, 64, sdi.data()};
  ASSERT_EQ(Send(pdo, write), STATUS_SUCCESS);
  KeWaitForSingleObject(readDone, nullptr);
  EXPECT_EQ(readStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(Word(&early[12]), 0x20F00000u);

  // A read nothing answers ends when it is cancelled.
  Bytes never(64);
  pendingRead.UrbBulkOrInterruptTransfer.TransferBuffer = never.data();
  pendingRead.UrbBulkOrInterruptTransfer.TransferBufferLength = 64;
  // A notification event stays signalled until it is cleared; left as it was, the checks below
  // would see the last read's completion. The IRP is built anew, since a completed one is not sent
  // again.
  readDone.Clear();
  readIrp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, true, &readDone,
                                          &readStatus);
  IoGetNextIrpStackLocation(readIrp)->Parameters.Others.Argument1 = &pendingRead;
  ASSERT_EQ(IoCallDriver(pdo, readIrp), STATUS_PENDING);
  // A control request goes by while the read waits.
  Urb descriptor;
  Bytes device(18);
  UsbBuildGetDescriptorRequest(&descriptor, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device.data(), 18);
  ASSERT_EQ(Send(pdo, descriptor), STATUS_SUCCESS);
  EXPECT_FALSE(readDone.Read());
  IoCancelIrp(readIrp);
  KeWaitForSingleObject(readDone, nullptr);
  EXPECT_EQ(readStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(pendingRead.UrbHeader.Status, USBD_STATUS_CANCELED);
}

}  // namespace
}  // namespace tarnoset::usb::test
