#include "run/usb_loader.h"

#include <cctype>
#include <utility>

#include "common/format.h"
#include "common/printable.h"
#include "common/tick.h"
#include "flash/engine_exchange.h"
#include "link/loader_image.h"

namespace tarnoset {
namespace {

constexpr uint32_t kDfuLookIntervalMs = 100;
constexpr uint32_t kSettleMs = 500;
// LoadRamLoaderImage's failures (not found, empty, unreadable).
constexpr int32_t kImageCodeFirst = 1001;
constexpr int32_t kImageCodeLast = 1004;

// "1209:0001" -> "VID_1209&PID_0001", as the device's interface path names it.
std::string PathIds(const std::string& device) {
  // The fixed offsets hold only for a selector that passed ValidDeviceSelector; for any other the
  // constructor makes no links, and Run returns before this is reached.
  std::string ids = "VID_" + device.substr(0, 4) + "&PID_" + device.substr(5, 4);
  for (char& c : ids) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ids;
}

// Upper-cases both sides at each start position, so the case of the hex digits in a path does not
// matter.
bool ContainsNoCase(const std::string& text, const std::string& part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(text[i + k])) == std::toupper(static_cast<unsigned char>(part[k]));
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

// Both halves need all four digits, as PathIds cuts by position: "1209:0001" passes, "1209:1"
// fails on its length.
bool UsbLoader::ValidDeviceSelector(const std::string& device) {
  if (device.empty()) return true;
  if (device.size() != 9 || device[4] != ':') return false;
  for (size_t i = 0; i < device.size(); ++i) {
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(device[i]))) return false;
  }
  return true;
}

UsbLoader::UsbLoader(std::shared_ptr<orvask::DriverHost> host, std::string device)
    : Engine(LinkKind::kUsb), host_(std::move(host)), device_(std::move(device)) {
  if (!host_ || !ValidDeviceSelector(device_)) return;
  boot_ = std::make_unique<DfuBootLink>(std::make_unique<DfuClient>(&host_->io(), StopWaitable()));
  pipes_ = std::make_unique<BulkPipeLink>(host_->io(), StopWaitable());
  flash_.emplace(*this, *pipes_, chip_);
}

UsbLoader::~UsbLoader() = default;

bool UsbLoader::WaitForDfuDevice() {
  DfuClient& client = boot_->Client();
  const std::string ids = device_.empty() ? std::string() : PathIds(device_);
  const uint32_t limit = Settings().handsetWaitMs;
  const uint32_t start = TickCount();
  while (Result() == 0) {
    SleepUnlessStopped(*this, kDfuLookIntervalMs);
    if (Result() != 0) break;
    std::string path;
    bool found = false;
    for (size_t index = 0; client.FindDfuDevice(index, &path, nullptr); ++index) {
      if (ids.empty() || ContainsNoCase(path, ids)) {
        found = true;
        break;
      }
    }
    if (!found) {
      client.CloseDeviceHandle();
      std::string problem;
      if (deviceProblem_ && deviceProblem_(&problem)) {
        Fail(kUsbOpenFailed, "\n" + problem + "\n");
        Reporter().WriteLog(ErrorMessage());
        return false;
      }
      if (limit != 0 && TicksSince(start) >= limit) {
        Fail(kNoHandsetInTime, NoHandsetText(limit));
        Reporter().WriteLog("\n" + ErrorMessage() + "\n");
        return false;
      }
      continue;
    }
    SetErrorMessage(Format("\ndfu full path name = %s.\n", path.c_str()));
    Reporter().WriteLog(ErrorMessage());
    dfuPath_ = path;
    return true;
  }
  return false;
}

int32_t UsbLoader::LoadRamLoader() {
  std::vector<uint8_t> image;
  if (const int32_t r = LoadRamLoaderImage(kUsbLoaderId, image, Settings().programFolder); r != 0) return r;
  return boot_->SendRamLoader(*this, image);
}

int32_t UsbLoader::Run(WorkMode mode) {
  BeginEngineRun();
  dfuPath_.clear();
  dlvPath_.clear();
  if (!boot_ || !pipes_) {
    Reporter().WriteLog("\nUSB dfu or dlv handle error!\n");
    SetResult(kUsbNoDevice);
    return kUsbNoDevice;
  }
  return RunOnLink(mode, *flash_);
}

int32_t UsbLoader::StartLoader() {
  RunReporter& reporter = Reporter();
  reporter.ShowStatus("Searching DFU device...");
  if (!WaitForDfuDevice()) {
    if (Result() == kUsbOpenFailed || Result() == kNoHandsetInTime) return Result();
    reporter.WriteLog("\nno dfu device attached!\n");
    SetResult(kUsbNoDevice);
    return kUsbNoDevice;
  }
  if (const int32_t r = boot_->DfuOpen(dfuPath_); r != kDfuDone) {
    Fail(kUsbOpenFailed, Format("\nOpen dfu device error, #%d", r));
    reporter.WriteLog(ErrorMessage());
    return kUsbOpenFailed;
  }
  // A failure of these two shows as a second stage that never comes; their
  // message then says why.
  reporter.ShowStatus("get target information...");
  const int32_t info = boot_->ReadTargetInfo(*this);
  reporter.ShowStatus("send ram loader...");
  const int32_t load = LoadRamLoader();
  if (Result() != 0) return Result();
  // A loader that never went out cannot come back as a second stage: end
  // here with the load's text. A failed 'J' is waited out, since the ROM
  // may have started the loader before its answer was lost.
  if (load != 0 && !boot_->ExecuteSent()) {
    if (load >= kImageCodeFirst && load <= kImageCodeLast) {
      SetErrorMessage(LoaderLoadFailedText(load));
      reporter.WriteLog(ErrorMessage());
    }
    SetResult(kUsbLoadFailed);
    return kUsbLoadFailed;
  }
  const bool bootFailed = info != 0 || load != 0;

  reporter.ClearElapsed();
  reporter.SetPercentText(false);
  reporter.SetBarColor(kBarBlue);
  reporter.ShowBlockGrid(0, 0);

  reporter.ShowStatus("search usb dlv device...");
  SleepUnlessStopped(*this, kSettleMs);
  // The device's names may carry what a USB/IP server said.
  reporter.WriteLog(Format("\nGet Dlv full name: %s.\n", PrintableText(dlvName_).c_str()));
  for (int attempts = 0; Result() == 0; ++attempts) {
    std::string path;
    if (pipes_->FindDlvDevice(&path) == 1 && pipes_->OpenPipes(path) == 0) {
      dlvPath_ = path;
      dlvName_ = path;
      break;
    }
    if (attempts + 1 >= kDiscoveryAttempts) {
      if (!bootFailed) SetErrorMessage("\nno usb dlv device found!\n");
      reporter.WriteLog(ErrorMessage());
      SetResult(kUsbNoSecondStage);
      break;
    }
    SleepUnlessStopped(*this, kDiscoveryIntervalMs);
  }
  if (Result() != 0) return Result();
  reporter.WriteLog(Format("\nfind usb dlv device = %s.\n", PrintableText(dlvPath_).c_str()));
  return 0;
}

int32_t UsbLoader::CheckLoader() {
  if (InitSdi(*pipes_, *this, kSdiArgument) != 0) {
    Fail(kUsbSdiFailed, "Init SDI fail!\n");
    Reporter().WriteLog(ErrorMessage());
    return kUsbSdiFailed;
  }
  Reporter().WriteLog("\nInit SDI successfully!\n");
  return 0;
}

// The context is empty when the constructor made no links, so a null pointer is passed then.
RunFindings UsbLoader::Findings() const { return CommonFindings(flash_ ? &*flash_ : nullptr); }

void UsbLoader::CloseLink() {
  boot_->DfuClose();
  pipes_->ClosePipes();
}

}  // namespace tarnoset
