#include "run/uart_loader.h"

#include <utility>

#include "common/format.h"
#include "flash/engine_exchange.h"
#include "flash/erase.h"
#include "flash/manager_block_io.h"
#include "flash/target_tables.h"
#include "link/target_protocol.h"
#include "link/uart/uart_boot.h"
#include "run/operation_phase.h"

namespace tarnoset {
namespace {

constexpr uint32_t kLoaderStartLimitMs = 1500;
constexpr uint32_t kSettleMs = 300;  // after the speed change, before the first command

uint32_t NumberOf(const std::string& name) {
  std::string path;
  uint32_t number = 0;
  PortDevicePath(name, path, number);
  return number;
}

}  // namespace

UartLoader::UartLoader(std::string portName)
    : Engine(LinkKind::kSerial, static_cast<int32_t>(NumberOf(portName))),
      portName_(std::move(portName)),
      link_(port_),
      flash_(*this, link_, chip_) {
  port_.SetStopFd(StopFd());
}

UartLoader::~UartLoader() = default;

int32_t UartLoader::Run(WorkMode mode) {
  BeginEngineRun();
  flash_.imageChecks.clear();
  Reporter().ShowStatus("请打开手机！");
  if (Prepare() == 0) {
    operationPhaseReached_ = true;
    const int32_t result = OperationPhase(mode);
    // A stop that came meanwhile keeps its 1 unless the phase failed itself.
    if (result != 0 || Result() == 0) SetResult(result);
  }
  CommonEnding();
  return Result();
}

int32_t UartLoader::Prepare() {
  RunReporter& reporter = Reporter();
  const StatusSink status = [&reporter](const std::string& text) { reporter.ShowStatus(text); };

  if (const int32_t r = OpenPort(port_, portName_, status); r != 0) return Fail(r, "打开串口失败！");
  reporter.WriteLog(port_.LatencyReport() + "\n");
  // Linux needs no raised timer resolution: the wait blocks in poll().
  const uint32_t waitMs = Settings().handsetWaitMs;
  if (const int32_t r = ConnectBootRom(port_, waitMs); r == kBootRomSilent) {
    return Fail(kNoHandsetInTime, NoHandsetText(waitMs));
  } else if (r != 0) {
    return Fail(-1, "连接手机失败！");
  }

  reporter.ClearElapsed();
  reporter.SetPercentText(false);
  reporter.SetBarColor(kBarBlue);
  PrepareBootRom(port_);  // a failure here shows in the loader transfer
  reporter.SetProgress(6);
  reporter.Refresh();

  if (const int32_t r = SendRamLoader(port_); r != 0) {
    SetResult(-2);
    return -2;
  }

  reporter.ShowStatus("改变波特率到115200！");
  if (port_.SetLine(115200, 8, kNoParity, kOneStopBit) != 1) return Fail(-3, "改变波特率到115200失败！");
  if (port_.WaitForByte(kLoaderStart, kLoaderStartLimitMs) != 1) return Fail(-4, "BootLoader启动失败!");

  const ExchangeContext exchange = MakeExchangeContext(*this);
  switch (Settings().baudChoice) {
    case 2:
      reporter.ShowStatus("改变波特率到921600!");
      ExchangeSetBaudRate(link_, exchange, 921600);
      if (port_.SetLine(921600, 8, kNoParity, kOneStopBit) != 1) return Fail(-5, "改变波特率到921600失败！");
      break;
    case 1:
      reporter.ShowStatus("改变波特率到460800!");
      ExchangeSetBaudRate(link_, exchange, 460800);
      if (port_.SetLine(460800, 8, kNoParity, kOneStopBit) != 1) return Fail(-6, "改变波特率到失败！");
      break;
    default: break;
  }

  SleepUnlessStopped(*this, kSettleMs);
  port_.PurgeInput();
  reporter.ShowBlockGrid(0, 0);

  reporter.ShowStatus("Get Flash information!");
  if (IdentifyChip(link_, *this, chip_, &chipId_) != 0) {
    reporter.ShowErrorBox(ErrorMessage());
    SetResult(-7);
    return -7;
  }
  chipIdentified_ = true;

  reporter.ShowStatus("Get Flash IBT!");
  if (ReadIbt(flash_) != 0) {
    reporter.ShowErrorBox(ErrorMessage());
    SetResult(100);
    return 100;
  }
  ibtRead_ = true;
  if (SetNandParameters(link_, *this, chip_) != 0) {
    reporter.ShowErrorBox(ErrorMessage());
    SetResult(-8);
    return -8;
  }
  reporter.ShowStatus("Get MangrBlk!");
  managerBlockResult_ = GetManagerBlock(flash_);
  managerBlockAsked_ = true;
  if (managerBlockResult_ > 0) {
    Fail(-80, Format("Get MangrBlk Fail, #%d!", managerBlockResult_));
    reporter.ShowErrorBox(ErrorMessage());
    return -80;
  }

  BuildTargetPartitionTables(Settings().partitionTable, flash_.tableV2, flash_.tableV3);
  reporter.TakeStartTick();
  reporter.SetPercentText(true);
  return 0;
}

int32_t UartLoader::OperationPhase(WorkMode mode) {
  // A mode without an operation (the window passes -1 for a typed mode)
  // leaves the result at 0: the run ends as a success.
  return RunOperationPhase(flash_, mode);
}

RunFindings UartLoader::Findings() const {
  RunFindings findings = CommonFindings(&flash_);
  findings.portError = port_.OpenError();
  return findings;
}

void UartLoader::CommonEnding() {
  RunReporter& reporter = Reporter();
  if (Result() == 0) {
    reporter.ShowSuccess();
  } else if (!StopRequested()) {
    reporter.ShowFailure();
    reporter.ShowStatus(ErrorMessage());
    reporter.ShowErrorBox(ErrorMessage());
  }
  ClosePort(port_);
}

}  // namespace tarnoset
