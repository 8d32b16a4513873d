/*
 * Sets up a simulated handset on the in-process backend and talks to it as a host would. Start
 * must run first, since it creates the handset and the backend. DFU requests then pass through
 * Control: Download wraps one boot ROM command, LoadAndJump chains such commands to load an image,
 * and BootSecondStage advances the manual clock until the next device arrives. Send and Read use
 * the bulk pipes instead.
 */
#include "usb/usb_handset_fixture.h"

#include "common/dfu_protocol.h"

namespace tarnoset::usb::test {

void UsbHandsetTest::Start(sim::UsbHandsetOptions options, std::vector<uint32_t> bad, sim::ChipModel chip) {
  std::string error;
  auto image = sim::FlashImage::CreateInMemory(chip, bad, error);
  ASSERT_TRUE(image) << error;
  handset = std::make_shared<sim::UsbHandset>(std::make_unique<sim::NandFlash>(std::move(image)), options);
  // The sinks share one mutex with Events, so reports from another thread cannot disturb a reader.
  // They are set before PowerOn so that its reports are kept too.
  handset->SetEventSink([this](const nlohmann::json& e) {
    std::lock_guard lock(eventsMutex);
    events.push_back(e);
  });
  handset->SetWarningSink([this](const std::string& w) {
    std::lock_guard lock(eventsMutex);
    warnings.push_back(w);
  });
  handset->PowerOn(timers.NowMs());
  backend = std::make_unique<InProcessBackend>(timers);
  // The listener has to be in place before the handset is plugged, so that the recorder sees the
  // first arrival.
  backend->SetListener(&recorder);
  occupant = backend->PlugOccupant(handset);
}

TransferResult UsbHandsetTest::Control(BackendDevice& device, uint8_t type, uint8_t request, uint16_t value,
                                       Bytes& data) {
  const SetupPacket setup{type, request, value, 0, static_cast<uint16_t>(data.size())};
  TransferResult r = ControlTransferSync(device, setup, data.data(), 0);
  // On a read the size of `data` is the length asked for, then it shrinks to what came. A failed
  // read leaves it unchanged, so callers check the status first.
  if ((type & 0x80) != 0 && r.status == TransferStatus::kCompleted) data.resize(r.length);
  return r;
}

DfuStatusReply UsbHandsetTest::GetStatus(BackendDevice& device) {
  Bytes b(6);
  DfuStatusReply reply;
  if (Control(device, 0xA1, DFU_GETSTATUS, 0, b).status != TransferStatus::kCompleted || b.size() != 6) return reply;
  reply.ok = true;
  reply.status = b[0];
  reply.pollMs = b[1] | b[2] << 8 | b[3] << 16;
  reply.state = b[4];
  return reply;
}

bool UsbHandsetTest::Download(BackendDevice& device, const Bytes& payload) {
  Bytes block = payload;
  if (Control(device, 0x21, DFU_DNLOAD, 0, block).status != TransferStatus::kCompleted) return false;
  DfuStatusReply s = GetStatus(device);
  if (!s.ok || s.state != static_cast<uint8_t>(DfuState::dfuDNLOAD_IDLE)) return false;
  // The empty block closes the download; an error in the command shows in the status read after
  // it.
  Bytes none;
  if (Control(device, 0x21, DFU_DNLOAD, 1, none).status != TransferStatus::kCompleted) return false;
  s = GetStatus(device);
  return s.ok && s.status == 0 && s.state == static_cast<uint8_t>(DfuState::dfuIDLE);
}

Bytes UsbHandsetTest::Upload(BackendDevice& device) {
  Bytes b(4096);
  if (Control(device, 0xA1, DFU_UPLOAD, 0, b).status != TransferStatus::kCompleted) return {};
  return b;
}

void UsbHandsetTest::LoadAndJump(BackendDevice& device, const Bytes& image) {
  BackendDevice* rom = &device;
  const Bytes address{'S', 0, 0, 0, 0};
  EXPECT_TRUE(Download(*rom, address));
  for (size_t at = 0; at < image.size(); at += 512) {
    const size_t n = std::min<size_t>(512, image.size() - at);
    // The byte after 'L' is the number of 32-bit words less one: 512 bytes give 127. Five bytes
    // give 1, and the data is padded with zeros to 8.
    Bytes load{'L', static_cast<uint8_t>((n + 3) / 4 - 1)};
    load.insert(load.end(), image.begin() + static_cast<ptrdiff_t>(at), image.begin() + static_cast<ptrdiff_t>(at + n));
    load.resize(2 + (n + 3) / 4 * 4, 0);
    EXPECT_TRUE(Download(*rom, load)) << "load at " << at;
  }
  // The loads name no address of their own, so it is set once more before the jump.
  EXPECT_TRUE(Download(*rom, address));
  EXPECT_TRUE(Download(*rom, {'J'}));
}

std::shared_ptr<BackendDevice> UsbHandsetTest::BootSecondStage(const Bytes& image) {
  std::shared_ptr<BackendDevice> rom = recorder.Arrival(1);
  if (!rom) return nullptr;
  LoadAndJump(*rom, image);
  // Counted before the clock moves, so that the arrival waited for is the second stage and not an
  // earlier one.
  const size_t before = recorder.Arrivals();
  clock.AdvanceMs(handset->Options().stageDelayMs);
  return recorder.Arrival(before + 1);
}

bool UsbHandsetTest::Send(BackendDevice& device, uint16_t code, std::vector<uint32_t> params, const Bytes& data) {
  Bytes frame = tarnoset::test::CommandFrame(code, std::move(params));
  // Sends exactly 64 bytes, so the frame must hold at least that many.
  if (BulkTransferSync(device, 0x02, frame.data(), 64, 3000).status != TransferStatus::kCompleted) return false;
  if (data.empty()) return true;
  Bytes copy = data;
  return BulkTransferSync(device, 0x02, copy.data(), static_cast<uint32_t>(copy.size()), 3000).status ==
         TransferStatus::kCompleted;
}

Bytes UsbHandsetTest::Read(BackendDevice& device, uint32_t n, uint32_t limitMs) {
  Bytes out;
  while (out.size() < n) {
    Bytes piece(n - out.size());
    const TransferResult r = BulkTransferSync(device, 0x81, piece.data(), static_cast<uint32_t>(piece.size()), limitMs);
    // An empty transfer also ends the loop, which could otherwise run for ever. The result may be
    // shorter than `n`, so callers check its size.
    if (r.status != TransferStatus::kCompleted || r.length == 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + r.length);
  }
  return out;
}

}  // namespace tarnoset::usb::test
