#include "run/uart_loader.h"

#include <utility>

#include "flash/engine_exchange.h"
#include "link/target_protocol.h"
#include "link/uart/uart_boot.h"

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
  port_.SetStop(StopWaitable());
}

UartLoader::~UartLoader() = default;

int32_t UartLoader::Run(WorkMode mode) {
  BeginEngineRun();
  return RunOnLink(mode, flash_);
}

int32_t UartLoader::StartLoader() {
  RunReporter& reporter = Reporter();
  reporter.ShowStatus("请打开手机！");
  const StatusSink status = [&reporter](const std::string& text) { reporter.ShowStatus(text); };

  if (const int32_t r = OpenPort(port_, portName_, status); r != 0) return Fail(r, "打开串口失败！");
  reporter.WriteLog(port_.LatencyReport() + "\n");
  // Linux needs no raised timer resolution: the wait blocks in poll().
  const uint32_t waitMs = Settings().handsetWaitMs;
  if (const int32_t r = ConnectBootRom(port_, waitMs); r == kBootRomSilent) {
    return Fail(kNoHandsetInTime, NoHandsetText(waitMs));
  } else if (r != 0) {
    return Fail(kSerialNoBootRom, "连接手机失败！");
  }

  reporter.ClearElapsed();
  reporter.SetPercentText(false);
  reporter.SetBarColor(kBarBlue);
  PrepareBootRom(port_);  // a failure here shows in the loader transfer
  reporter.SetProgress(6);
  reporter.Refresh();

  // The transfer sets no message of its own: without this one the run
  // would end red with an empty status line.
  if (const int32_t r = SendRamLoader(port_, Settings().programFolder); r != 0) {
    return Fail(kSerialLoaderNotSent, LoaderLoadFailedText(r));
  }

  reporter.ShowStatus("改变波特率到115200！");
  if (port_.SetLine(115200, 8, kNoParity, kOneStopBit) != 1) return Fail(kSerialNo115200, "改变波特率到115200失败！");
  if (port_.WaitForByte(kLoaderStart, kLoaderStartLimitMs) != 1) {
    return Fail(kSerialLoaderSilent, "BootLoader启动失败!");
  }

  const ExchangeContext exchange = MakeExchangeContext(*this);
  switch (Settings().baudChoice) {
    case 2:
      reporter.ShowStatus("改变波特率到921600!");
      ExchangeSetBaudRate(link_, exchange, 921600);
      if (port_.SetLine(921600, 8, kNoParity, kOneStopBit) != 1) {
        return Fail(kSerialNo921600, "改变波特率到921600失败！");
      }
      break;
    case 1:
      reporter.ShowStatus("改变波特率到460800!");
      ExchangeSetBaudRate(link_, exchange, 460800);
      if (port_.SetLine(460800, 8, kNoParity, kOneStopBit) != 1) return Fail(kSerialNo460800, "改变波特率到失败！");
      break;
    default: break;
  }

  SleepUnlessStopped(*this, kSettleMs);
  port_.PurgeInput();
  reporter.ShowBlockGrid(0, 0);
  return 0;
}

RunFindings UartLoader::Findings() const {
  RunFindings findings = CommonFindings(&flash_);
  findings.portError = port_.OpenError();
  return findings;
}

void UartLoader::CloseLink() { ClosePort(port_); }

}  // namespace tarnoset
