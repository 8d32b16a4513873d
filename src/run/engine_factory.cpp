#include "run/engine_factory.h"

#include <algorithm>
#include <cstdint>

#include "run/uart_loader.h"
#include "run/usb_backends.h"
#include "run/usb_loader.h"

namespace tarnoset {

// A rate other than 921600 or 460800, such as 230400, falls back to staying at 115200.
int32_t BaudChoiceOf(uint32_t baud) {
  if (baud == 921600) return static_cast<int32_t>(BaudChoice::Baud921600);
  if (baud == 460800) return static_cast<int32_t>(BaudChoice::Baud460800);
  return static_cast<int32_t>(BaudChoice::Stay115200);
}

void ApplyRequest(Engine& engine, const RunRequest& request) {
  engine.SetOutputPath(request.outputPath);
  engine.SetDebugMode(request.debug);
  engine.SetRangeIndex(request.rangeIndex);
  engine.SetRange(request.rangeStart, request.rangeEnd);
  engine.SetBaudChoice(BaudChoiceOf(request.baud));
  engine.SetHandsetWait(
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{request.handsetWaitSeconds} * 1000, UINT32_MAX)));
  engine.SetProgramFolder(request.programFolder);
  engine.SetDataFolder(request.dataFolder);
  engine.SetPartitionTable(request.table);
  engine.SetVerify(request.verify, request.verifyFolder);
  engine.SetBadBlockMapPath(request.badBlockMapPath);
  engine.SetAreaEraseQuestion(request.confirmAreaErase);
  engine.Reporter().SetLogPath(request.logPath);
}

bool CanMakeEngine(const RunRequest& request, std::string* error) {
  if (request.link == LinkKind::kUsb && !request.usbHost && request.usbBackend.empty()) {
    if (error) *error = "no USB backend was chosen for the run";
    return false;
  }
  return true;
}

std::unique_ptr<Engine> MakeEngine(const RunRequest& request, std::string* error) {
  if (!CanMakeEngine(request, error)) return nullptr;
  std::unique_ptr<Engine> engine;
  switch (request.link) {
    case LinkKind::kSerial: engine = std::make_unique<UartLoader>(request.port); break;
    case LinkKind::kUsb: {
      // A VID:PID picks the boot ROM among the devices; a bus id is the
      // backend's to pick.
      const std::string selector = IsVidPid(request.usbDevice) ? request.usbDevice : std::string();
      std::shared_ptr<orvask::DriverHost> host = request.usbHost;
      UsbLoader::DeviceProblem deviceProblem;
      if (!host) {
        host = MakeUsbHost(request.usbBackend, request.usbDevice, error,
                           request.usbSharedBackend ? StagePairing::kSamePort : StagePairing::kAny, &deviceProblem);
        if (!host) return nullptr;
      }
      auto usb = std::make_unique<UsbLoader>(std::move(host), selector);
      usb->SetDeviceProblem(std::move(deviceProblem));
      engine = std::move(usb);
      break;
    }
  }
  engine->SetPolicy(EnginePolicyOf(request.link));
  ApplyRequest(*engine, request);
  return engine;
}

}  // namespace tarnoset
