// The DFU boot through Orvask on the in-process backend: the boot ROM's
// letters as DFU downloads and uploads, against the emulator's DFU device
// with a small boot ROM of the test's own behind it; and the machines'
// answers to devices that misbehave, against a scripted client.

#include "link/usb/dfu_boot_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/format.h"
#include "driver/host.h"
#include "link/usb/fake_dfu_client.h"
#include "sim/dfu/dfu_device.h"
#include "support/temp_dir.h"
#include "usb/backends/in_process/in_process_backend.h"

namespace tarnoset {
namespace {

using test::FakeDfuClient;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The boot ROM as far as these tests need it: every download is one request
// (its blocks joined, ended by the zero-length block); an upload answers the
// last request from a table by its letter.
class ScriptedRom final : public sim::DfuPayload {
 public:
  // The mutex is needed because the device side delivers blocks while a test may be polling
  // Requests() from another thread. The zero-length block that ends a download does not arrive
  // here but as Manifest(), so one request of one block leaves one entry in blockNumbers_.
  DfuStatus Download(uint16_t block, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    blockNumbers_.push_back(block);
    current_.insert(current_.end(), data.begin(), data.end());
    return DfuStatus::OK;
  }
  // Turns the blocks gathered so far into one finished request and empties the buffer for the
  // next. The request is recorded before manifestStatus is returned, so a test that scripts a
  // failure still sees what was sent.
  DfuStatus Manifest() override {
    std::lock_guard lock(mutex_);
    requests_.push_back(current_);
    current_.clear();
    return manifestStatus;
  }
  // The answer is looked up again on each block by the first byte of the last finished request, so
  // the request must have been manifested before its upload starts. Only `first` rewinds the
  // offset; later blocks go on where the last one stopped.
  std::vector<uint8_t> Upload(bool first, uint16_t, uint16_t length) override {
    std::lock_guard lock(mutex_);
    if (first) offset_ = 0;
    // A letter without an entry gets an empty answer, since operator[] inserts one; the upload
    // then returns no bytes.
    const std::vector<uint8_t>& answer = answers[requests_.empty() ? 0 : requests_.back().front()];
    // Cuts the block to what is left. For an answer of 5000 bytes asked for 2048 at a time,
    // successive blocks hold 2048, 2048 and 904 bytes, and then none.
    const size_t n = std::min<size_t>(length, answer.size() - std::min(offset_, answer.size()));
    std::vector<uint8_t> bytes(answer.begin() + static_cast<ptrdiff_t>(offset_),
                               answer.begin() + static_cast<ptrdiff_t>(offset_ + n));
    offset_ += n;
    return bytes;
  }

  // Returns a copy made under the lock, so a test can poll it while a load is still running.
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<uint16_t> BlockNumbers() {
    std::lock_guard lock(mutex_);
    return blockNumbers_;
  }

  // Filled by the tests without taking the mutex, so change an entry only between requests, not
  // while one is under way.
  std::map<uint8_t, std::vector<uint8_t>> answers;
  DfuStatus manifestStatus = DfuStatus::OK;

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<uint16_t> blockNumbers_;
  std::vector<uint8_t> current_;
  size_t offset_ = 0;
};

// Counts the requests the machines send, passing each on.
class CountingClient final : public DfuClient {
 public:
  using DfuClient::DfuClient;
  // Counts before passing the call on, so an attempt that fails is counted too.
  bool ClearStatus() override {
    ++clears;
    return DfuClient::ClearStatus();
  }
  bool ResetPort() override {
    ++resets;
    return DfuClient::ResetPort();
  }
  bool Detach() override {
    ++detaches;
    return DfuClient::Detach();
  }
  int clears = 0;
  int resets = 0;
  int detaches = 0;
};

// Takes ints so that letters and byte values can stand in one list; each value is cut to its low
// eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

class DfuBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &host_.StartBus<usb::InProcessBackend>();
    engine_.SetProgramFolder(home_.path());
  }

  // Plugs a DFU device with the scripted boot ROM and opens it.
  void PlugAndOpen(sim::DfuDeviceOptions options = {}) {
    device_ = std::make_shared<sim::DfuDevice>(options);
    // The boot ROM must be behind the device before it is plugged in, so that the first request
    // already reaches it.
    device_->SetPayload(rom_);
    backend_->Plug(device_);
    // The driver adds the device asynchronously; its interface path can be relied on only once
    // plug-and-play is idle.
    host_.kernel().pnp().WaitIdle();
    const std::vector<std::string> paths = host_.Interfaces();
    // A failed ASSERT here leaves only this helper, not the calling test, which goes on with a
    // link that is not open.
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_EQ(link_.DfuOpen(paths.front()), kDfuDone);
  }

  // Closes the log before reading it so that everything written is in the file. Call it after the
  // last step that logs.
  std::string Log() {
    engine_.Reporter().CloseLog();
    return home_.Read("dl_log.txt");
  }

  TempDir home_;
  orvask::DriverHost host_;
  usb::InProcessBackend* backend_ = nullptr;
  std::shared_ptr<sim::DfuDevice> device_;
  std::shared_ptr<ScriptedRom> rom_ = std::make_shared<ScriptedRom>();
  // A bare pointer kept for reading the counters; link_ owns the object and deletes it.
  CountingClient* client_ = new CountingClient(&host_.io());
  DfuBootLink link_{std::unique_ptr<DfuClient>(client_)};
  EngineCore engine_{LinkKind::kUsb};
};

// Checks the exact request sequence of a load: the address, the image in pieces, the address
// again, then the execute letter. The image size is chosen so that the last piece is a short one:
// 19360 = 37 * 512 + 416.
TEST_F(DfuBootTest, LoaderGoesOutAsAddressPiecesAddressAndExecute) {
  PlugAndOpen();
  std::vector<uint8_t> image(19360);
  std::iota(image.begin(), image.end(), 0);
  EXPECT_EQ(link_.SendRamLoader(engine_, image), 0);

  const std::vector<std::vector<uint8_t>> requests = rom_->Requests();
  ASSERT_EQ(requests.size(), 1u + 38u + 1u + 1u);
  EXPECT_EQ(requests.front(), Bytes({'S', 0, 0, 0, 0}));
  for (size_t i = 0; i < 38; ++i) {
    const std::vector<uint8_t>& load = requests[1 + i];
    const size_t n = i < 37 ? 512 : 416;
    ASSERT_EQ(load.size(), 2 + n) << "piece " << i;
    EXPECT_EQ(load[0], 'L');
    // The byte after the letter is the piece's length in 4-byte words, less one: 512 / 4 - 1 = 127
    // and 416 / 4 - 1 = 103.
    EXPECT_EQ(load[1], i < 37 ? 127 : 103) << "piece " << i;
    EXPECT_TRUE(std::equal(load.begin() + 2, load.end(), image.begin() + static_cast<ptrdiff_t>(512 * i)));
  }
  EXPECT_EQ(requests[39], Bytes({'S', 0, 0, 0, 0}));
  EXPECT_EQ(requests[40], Bytes({'J'}));
  // Each request is one block and the zero-length block after it.
  const std::vector<uint16_t> blocks = rom_->BlockNumbers();
  EXPECT_EQ(blocks.size(), requests.size());
  // Block numbers start again at 0 with each request, and even the largest request, 514 bytes,
  // fits into one block.
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [](uint16_t b) { return b == 0; }));
  EXPECT_EQ(device_->State(), DfuState::dfuIDLE);
}

TEST_F(DfuBootTest, TargetInformationIsReadAndLogged) {
  rom_->answers['P'] = Bytes({0x11, 0x22, 0x33, 0x44, 0x55});
  // The expected log lines follow from these bytes: the first two, low byte first, give 1234; 02
  // 01 gives v.01.02; CD AB gives ABCD. The product ID above is likewise printed from its last
  // byte to its first.
  rom_->answers['V'] = Bytes({0x34, 0x12, 0, 0, 0x02, 0x01, 0xCD, 0xAB});
  rom_->answers['Q'] = std::vector<uint8_t>(16, 0x5A);
  PlugAndOpen();
  engine_.Reporter().OpenLog();
  EXPECT_EQ(link_.ReadTargetInfo(engine_), 0);

  // 'T' is taken without a transfer of its own.
  std::vector<uint8_t> dongle{'D'};
  // The 'D' request is its letter and 20 argument bytes, all zero here.
  dongle.resize(21, 0);
  EXPECT_THAT(rom_->Requests(), ElementsAre(Bytes({'P'}), Bytes({'V'}), Bytes({'Q'}), dongle));
  const std::string log = Log();
  // The log is a text file of the platform the original ran on.
  EXPECT_THAT(log, HasSubstr("\r\nProduct ID - 5544332211.\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nSCROM Version - QTVABCD v.01.02.\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nChipset Version - 1234.\r\n"));
}

// The caller asks for 5 bytes and gets a 5-byte answer whatever the device sends: a short one is
// filled up with zeros, a long one is cut. The count reports what was received instead, so it can
// be below or above 5.
TEST_F(DfuBootTest, ShortAndLongAnswersNeverOverrunTheAnswer) {
  struct Case {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> kept;
    size_t count;
  };
  // More than the driver's 2048-byte upload staging: the first block comes
  // short of the 4096 asked for and ends the answer.
  const std::vector<uint8_t> longAnswer(5000, 0x77);
  const Case cases[] = {
      {Bytes({0x11, 0x22}), Bytes({0x11, 0x22, 0, 0, 0}), 2},
      {{}, Bytes({0, 0, 0, 0, 0}), 0},
      {longAnswer, std::vector<uint8_t>(5, 0x77), 2048},
  };
  PlugAndOpen();
  for (const Case& c : cases) {
    rom_->answers['P'] = c.sent;
    std::vector<uint8_t> answer;
    // Starts at a value no case expects, so the empty answer passes only if the call really writes
    // 0.
    size_t count = 99;
    ASSERT_EQ(link_.BootRomCall('P', nullptr, 0, 5, &answer, &count), kDfuDone);
    EXPECT_EQ(answer, c.kept);
    EXPECT_EQ(count, c.count);
  }
}

TEST_F(DfuBootTest, BusyDeviceIsWaitedForByItsPollTimeout) {
  sim::DfuDeviceOptions options;
  options.busyPhase = true;
  options.pollTimeoutMs = 40;
  PlugAndOpen(options);
  // A status read while the device is busy would stall it into dfuERROR.
  EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuDone);
  EXPECT_EQ(rom_->Requests().size(), 1u);
  EXPECT_EQ(device_->State(), DfuState::dfuIDLE);
  EXPECT_EQ(device_->Status(), DfuStatus::OK);
  // A device that fell into dfuERROR would have to be cleared to get back to idle, so no clears
  // means the wait was long enough, not that an error was recovered from.
  EXPECT_EQ(client_->clears, 0);
}

TEST_F(DfuBootTest, PollTimeoutAboveTheCapIsADeviceErrorNotAWait) {
  // 0xFFFFFF ms would hold the run for 4.7 hours; no handset needs more
  // than a few seconds.
  for (const uint32_t poll : {DfuClient::kMaxPollTimeoutMs + 1, 0xFFFFFFu}) {
    SCOPED_TRACE(poll);
    sim::DfuDeviceOptions options;
    options.busyPhase = true;
    options.pollTimeoutMs = poll;
    if (device_) {
      link_.DfuClose();
      backend_->Unplug(1);
      host_.kernel().pnp().WaitIdle();
    }
    PlugAndOpen(options);
    engine_.Reporter().OpenLog();
    const std::vector<uint8_t> image(600, 0x5A);
    EXPECT_EQ(link_.SendRamLoader(engine_, image), kDfuPollTooLong);
    EXPECT_THAT(engine_.ErrorMessage(), HasSubstr("error code = #306"));
    EXPECT_THAT(engine_.ErrorMessage(),
                HasSubstr(Format("asked to wait %u ms before its next status (at most 5000 ms are waited)", poll)));
    EXPECT_THAT(Log(), HasSubstr(Format("asked to wait %u ms", poll)));
  }
}

TEST_F(DfuBootTest, StopEndsAPollWaitAtOnce) {
  sim::DfuDeviceOptions options;
  options.busyPhase = true;
  options.pollTimeoutMs = DfuClient::kMaxPollTimeoutMs;
  PlugAndOpen(options);
  link_.DfuClose();
  // A link whose waits a stop ends, on the same device.
  EngineCore engine(LinkKind::kUsb);
  engine.SetProgramFolder(home_.path());
  DfuBootLink stoppable(std::make_unique<DfuClient>(&host_.io(), engine.StopWaitable()));
  ASSERT_EQ(stoppable.DfuOpen(host_.Interfaces().at(0)), kDfuDone);
  engine.RequestStop();
  const uint8_t address[4] = {0, 0, 0, 0};
  stoppable.BootRomCall('S', address, 4, 0, nullptr, nullptr);
  // The wait was cut short: the status came while the device was still
  // busy and it stalled into dfuERROR. Waited for in full, that never
  // happens (BusyDeviceIsWaitedForByItsPollTimeout).
  EXPECT_EQ(device_->Status(), DfuStatus::errSTALLEDPKT);
}

TEST_F(DfuBootTest, StatusFieldsAreUnpacked) {
  sim::DfuDeviceOptions options;
  options.busyPhase = true;
  // This is 70000 ms. Each of its three bytes is different and not zero, so a dropped or swapped
  // byte changes the result.
  options.pollTimeoutMs = 0x011170;  // all three bytes used
  PlugAndOpen(options);
  DfuClient& c = link_.Client();
  uint16_t block = 0;
  uint32_t position = 0;
  // Goes in as the largest block allowed and comes back as the bytes sent: only 1 of the array's 3
  // bytes is offered, so 4096 becomes 1, while position and block each advance from 0 to 1.
  uint32_t size = 4096;
  const uint8_t data[3] = {'J', 0, 0};
  ASSERT_TRUE(c.DownloadBlock(data, 1, &block, &position, &size));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(block, 1);
  ASSERT_TRUE(c.ReadStatus());
  EXPECT_EQ(c.LastStatus().bStatus, 0);
  EXPECT_EQ(c.LastStatus().bwPollTimeout, 0x011170u);
  EXPECT_EQ(c.LastStatus().bState, static_cast<uint8_t>(DfuState::dfuDNBUSY));
}

TEST_F(DfuBootTest, DownloadsAreCutIntoTransferSizeBlocksAndEnded) {
  sim::DfuDeviceOptions options;
  options.transferSize = 256;
  // No payload is attached, so that the device keeps the blocks in its own memory, where their
  // sizes and numbers can be checked.
  device_ = std::make_shared<sim::DfuDevice>(options);
  backend_->Plug(device_);
  host_.kernel().pnp().WaitIdle();
  ASSERT_EQ(link_.DfuOpen(host_.Interfaces().at(0)), kDfuDone);
  std::vector<uint8_t> payload(600, 0xA5);
  EXPECT_EQ(link_.DfuDownload(payload.data(), 600), static_cast<uint16_t>(DfuState::dfuIDLE));
  const auto memory = device_->Memory();
  // 600 bytes at 256 a block are 256 + 256 + 88, numbered 0 to 2. The zero-length block that ends
  // the download is not stored; it shows as the one manifestation.
  ASSERT_EQ(memory->blocks.size(), 3u);
  EXPECT_EQ(memory->blocks[0].data.size(), 256u);
  EXPECT_EQ(memory->blocks[1].data.size(), 256u);
  EXPECT_EQ(memory->blocks[2].data.size(), 88u);
  EXPECT_EQ(memory->blocks[2].number, 2);
  EXPECT_EQ(memory->manifests, 1);
}

TEST_F(DfuBootTest, ThreeErrorRoundsFailTheRequest) {
  sim::DfuDeviceOptions options;
  // Every block "fails" with errSTALLEDPKT, which is no error by itself: the
  // device sits in dfuERROR each time and is cleared, three times.
  options.faults = {
      sim::DfuFault{sim::DfuFault::Action::kDfuError, DFU_DNLOAD, true, 0, 0, 0, 0, DfuStatus::errSTALLEDPKT}};
  PlugAndOpen(options);
  EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuRequestFailed);
  EXPECT_EQ(link_.State(), kDfuStateFailed);
  // The third error is still cleared before the request is given up, so the count equals the
  // number of rounds.
  EXPECT_EQ(client_->clears, 3);
}

TEST_F(DfuBootTest, ErrorStatusFailsTheRequest) {
  struct Case {
    const char* what;
    bool inManifestation;
  };
  // Both rounds share one link and one bus, so each gets a fresh boot ROM and device, and must
  // close and unplug them at its end; otherwise Interfaces().at(0) could name the earlier device.
  for (const Case c : {Case{"block", false}, Case{"manifestation", true}}) {
    SCOPED_TRACE(c.what);
    rom_ = std::make_shared<ScriptedRom>();
    sim::DfuDeviceOptions options;
    if (c.inManifestation) {
      // Here the block itself is accepted and the error comes only when the finished request is
      // manifested, so the status after the zero-length block must be checked as well.
      rom_->manifestStatus = DfuStatus::errVERIFY;
    } else {
      options.faults = {
          sim::DfuFault{sim::DfuFault::Action::kDfuError, DFU_DNLOAD, true, 0, 1, 0, 0, DfuStatus::errWRITE}};
    }
    device_ = std::make_shared<sim::DfuDevice>(options);
    device_->SetPayload(rom_);
    const uint32_t port = backend_->Plug(device_);
    host_.kernel().pnp().WaitIdle();
    ASSERT_EQ(link_.DfuOpen(host_.Interfaces().at(0)), kDfuDone);
    EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuRequestFailed);
    // The device is left ready for the next request.
    if (c.inManifestation) {
      EXPECT_EQ(device_->State(), DfuState::dfuIDLE);
    }
    link_.DfuClose();
    backend_->Unplug(port);
    host_.kernel().pnp().WaitIdle();
    device_.reset();
  }
}

TEST_F(DfuBootTest, ApplicationModeDeviceIsDetachedAndReset) {
  sim::DfuDeviceOptions options;
  options.applicationMode = true;
  PlugAndOpen(options);
  // Opening succeeds in application mode and only notes that a detach is due; the detach and the
  // reset are sent by the first request.
  EXPECT_EQ(link_.Phase(), kPhaseMustDetach);
  // The reset re-enumerates the device: this handle no longer reaches it.
  EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuRequestFailed);
  EXPECT_EQ(client_->detaches, 1);
  EXPECT_EQ(client_->resets, 1);
  // Waits until the device has been enumerated again before looking at its state. It is now in DFU
  // mode although the request failed, so a caller has to open it anew.
  host_.kernel().pnp().WaitIdle();
  EXPECT_EQ(device_->State(), DfuState::dfuIDLE);
}

TEST_F(DfuBootTest, OpenAndCloseResults) {
  EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuNotOpen);
  EXPECT_EQ(link_.DfuClose(), kDfuNotOpen);
  EXPECT_EQ(link_.DfuOpen("\\\\?\\USB#VID_1209&PID_0001#9#{2a0bb37d-7676-4393-b666-7dc30a9f51e9}"), kDfuOpenFailed);
  // The result does not matter here; the call makes sure the link is closed, since PlugAndOpen
  // expects a fresh open to succeed.
  link_.DfuClose();
  PlugAndOpen();
  // The refused second open leaves the first one intact, which is why the next close still
  // succeeds and only the one after it finds nothing open.
  EXPECT_EQ(link_.DfuOpen(host_.Interfaces().at(0)), kDfuAlreadyOpen);
  EXPECT_EQ(link_.DfuClose(), kDfuDone);
  EXPECT_EQ(link_.DfuClose(), kDfuNotOpen);
}

TEST_F(DfuBootTest, DeviceGoneMidLoadFailsWithItsText) {
  // The device leaves after the fourth request: it answers none of the
  // fifth's blocks (each request is one block and the zero-length block),
  // and goes while the first of them waits.
  sim::DfuDeviceOptions options;
  options.faults.push_back({sim::DfuFault::Action::kNoAnswer, DFU_DNLOAD, true, 4 * 2, 0});
  PlugAndOpen(options);
  engine_.Reporter().OpenLog();
  std::vector<uint8_t> image(19360, 0x11);
  std::thread unplug([this] {
    while (device_->UnansweredRequests() == 0) std::this_thread::yield();
    backend_->Unplug(1);
  });
  const int32_t r = link_.SendRamLoader(engine_, image);
  unplug.join();
  EXPECT_EQ(r, kDfuRequestFailed);
  EXPECT_THAT(engine_.ErrorMessage(),
              HasSubstr("\nError during load command, error code = #305, Index: 1536 / Frame size: 512."));
  EXPECT_THAT(Log(), HasSubstr("Error during load command, error code = #305"));
}

// --- The machines against devices that misbehave ---------------------------

class DfuMachineTest : public ::testing::Test {
 protected:
  // No bus or driver is involved: the fake client accepts this path and answers from its script,
  // which allows states and counts a proper device would not give.
  void SetUp() override { ASSERT_EQ(link_.DfuOpen("fake"), kDfuDone); }
  FakeDfuClient* fake_ = new FakeDfuClient;
  DfuBootLink link_{std::unique_ptr<DfuClient>(fake_)};
};

// Each letter has a fixed number of argument bytes and answer bytes, checked before anything is
// sent. 'P', for example, answers 5 bytes, so asking for 4 is refused, and 'D' takes 20 arguments,
// so 19 are refused.
TEST_F(DfuMachineTest, ArgumentsOfTheWrongShapeSendNothing) {
  struct Case {
    uint8_t letter;
    size_t arguments;
    size_t expected;
  };
  const Case cases[] = {{'P', 0, 4}, {'Q', 0, 5},  {'V', 1, 8}, {'S', 3, 0}, {'S', 0, 0}, {'T', 0, 0},
                        {'J', 1, 0}, {'D', 19, 0}, {'L', 0, 0}, {'X', 0, 0}, {'G', 4, 0}};
  // Longer than any count in the table, so the pointer is good and only the counts can be the
  // reason for the refusal.
  const std::vector<uint8_t> bytes(32, 0);
  for (const Case& c : cases) {
    // Drops what earlier calls recorded, the open in SetUp included, so that an empty list means
    // this request did not touch the device at all.
    fake_->calls.clear();
    EXPECT_EQ(link_.BootRomCall(c.letter, bytes.data(), c.arguments, c.expected, nullptr, nullptr), kDfuBadArguments)
        << c.letter;
    EXPECT_TRUE(fake_->calls.empty()) << c.letter;
  }
}

TEST_F(DfuMachineTest, DevicesThatNeverSettleAreGivenUp) {
  struct Case {
    const char* what;
    std::deque<uint8_t> states;
    std::function<uint32_t(uint32_t)> accepted;
    uint16_t transferSize;
  };
  const Case cases[] = {
      {"stuck in dfuUPLOAD-IDLE", {9}, nullptr, 4096},
      {"stuck in dfuMANIFEST-WAIT-RESET", {8}, nullptr, 4096},
      {"a state the document does not name", {200}, nullptr, 4096},
      {"takes no bytes", {2, 5}, [](uint32_t) { return 0u; }, 4096},
      {"no transfer size", {2}, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The fake is shared by the cases, so its whole script is set again for each one. The numbers
    // are the bState values of the DFU standard: 2 is dfuIDLE, 5 is dfuDNLOAD-IDLE.
    fake_->states = c.states;
    fake_->accepted = c.accepted;
    fake_->SetTransferSize(c.transferSize);
    fake_->statuses = {FakeDfuClient::Status{0, 0, 5}};
    EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuRequestFailed) << c.what;
    // A generous ceiling rather than the exact limit: it shows that the machine counts its steps
    // and stops instead of polling on.
    EXPECT_LT(fake_->calls.size(), 2000u) << c.what;
    fake_->calls.clear();
  }
}

TEST_F(DfuMachineTest, StatusCodes) {
  struct Case {
    uint8_t bStatus;
    uint8_t bState;
    int32_t result;
  };
  // errSTALLEDPKT is no error: its state is taken. Anything else but OK fails,
  // garbage codes included.
  const Case cases[] = {{0, 5, kDfuDone},
                        {15, 5, kDfuDone},
                        {3, 5, kDfuRequestFailed},
                        {9, 5, kDfuRequestFailed},
                        {0x7F, 5, kDfuRequestFailed},
                        {0, 255, kDfuRequestFailed}};
  for (const Case& c : cases) {
    // dfuIDLE, then the block's sync, then the zero-length block and the
    // manifestation.
    fake_->states = {2, 3, 5};
    // Only the first status varies. In the good case the block goes out in state 2, its status is
    // read in state 3, and state 5 brings the zero-length block, whose status then reports idle.
    fake_->statuses = {FakeDfuClient::Status{c.bStatus, 0, c.bState}, FakeDfuClient::Status{0, 0, 2}};
    EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), c.result)
        << int(c.bStatus) << "/" << int(c.bState);
  }
}

TEST_F(DfuMachineTest, EndlessUploadIsNotAnAnswer) {
  // An upload ends with a block shorter than the transfer size. The scripted blocks are exactly 64
  // bytes, so that end does not come.
  fake_->SetTransferSize(64);
  // The download, then full blocks for ever.
  fake_->states = {2, 3, 5, 2};
  fake_->statuses = {FakeDfuClient::Status{0, 0, 5}, FakeDfuClient::Status{0, 0, 2}};
  fake_->uploads = {std::vector<uint8_t>(64, 0xEE)};
  std::vector<uint8_t> answer;
  size_t count = 0;
  EXPECT_EQ(link_.BootRomCall('Q', nullptr, 0, 16, &answer, &count), kDfuRequestFailed);
  // What stops the reading is the cap on collected bytes, not the 16 asked for, which the first
  // block already exceeds.
  EXPECT_LE(fake_->Count("UploadBlock"), DfuBootLink::kMaxAnswerBytes / 64);
}

TEST_F(DfuMachineTest, DeviceThatClaimsMoreThanItWasSentEndsTheDownload) {
  fake_->states = {2, 3, 5};
  fake_->statuses = {FakeDfuClient::Status{0, 0, 5}, FakeDfuClient::Status{0, 0, 2}};
  // For the one byte sent this claims 104. Taking that from the 1 byte left in unsigned arithmetic
  // would wrap to 4294967193 and keep the download going, so the count has to be limited to what
  // was sent.
  fake_->accepted = [](uint32_t sent) { return sent * 4 + 100; };
  EXPECT_EQ(link_.BootRomCall('J', nullptr, 0, 0, nullptr, nullptr), kDfuDone);
  // One data block of one byte, then the zero-length block.
  EXPECT_THAT(fake_->downloadSizes, ElementsAre(1u, 0u));
}

}  // namespace
}  // namespace tarnoset
