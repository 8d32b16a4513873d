#include "ui/main_presenter.h"

#include <chrono>
#include <memory>

#include "common/format.h"
#include "core/run_events.h"
#include "core/work_mode.h"
#include "run/engine_factory.h"
#include "run/request_builder.h"
#include "settings/ini_file.h"
#include "ui/serial_port_list.h"
#include "ui/usb_absent_engine.h"

namespace tarnoset {
namespace {

const char kTitle[] = "Tarnoset(中文版)7.03";
// The caption of boxes that carry the program's name.
const char kProgramName[] = "Tarnoset";
// Asked when 退出 or the close box is pressed during a run.
const char kStopAndExitQuestion[] = "操作正在进行，确认要停止并退出?";
const char kWarningCaption[] = "警告！";
// An erase area that reaches block 0, the EEROM area or the reservoir.
const std::string kAreaEraseNote = "注意：\n";
const std::string kAreaEraseQuestion = "\n确认要擦除?";
const char kIdleCaption[] = "开始";
constexpr auto kStopPump = std::chrono::milliseconds(200);

const uint32_t kBauds[] = {115200, 460800, 921600};

std::vector<std::string> ToList(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace

const char* MainPresenter::PlainTitle() { return kTitle; }

MainPresenter::MainPresenter(MainView& view, RunView& runView, MainPresenterOptions options)
    : view_(view), options_(std::move(options)), messages_(view) {
  controller_.SetView(&runView);
  controller_.InstallMessagePump([this] { view_.PumpEvents(); });
  // The worker's last step: the window is restored on its own thread, after
  // every report of the run has been shown.
  controller_.SetOnFinished([this] { view_.PostToWindow([this] { FinishRun(); }); });
}

MainPresenter::~MainPresenter() { Shutdown(); }

void MainPresenter::Shutdown() {
  controller_.RequestStop();
  WaitForRunEnd();
}

bool MainPresenter::Initialise() {
  IniFile ini;
  ini.SetFileName("FlashChip");
  ini.SetFolder(options_.programFolder);
  std::string date;
  std::string ver;
  if (!ini.OpenRead() || !ini.GetString("VERSION", "DATE", date) || !ini.GetString("VERSION", "VER", ver)) {
    initFailed_ = true;
    view_.ShowMessage("读FlashChip.ini错误，请检查该文件是否存在或损坏！", "ERROR", MessageIcon::kError);
    return false;
  }
  ini.Close();
  texts_.version = "配置文件：" + date + "(V" + ver + ")";

  if (options_.showPortSearch) view_.ShowPortSearch();

  view_.SetEnabled(WindowControl::kStop, false);
  texts_.status.clear();
  Refresh();

  FillPortList();
  view_.SetBarRange(0, 100);
  view_.SetBarPosition(0);
  texts_.chip.clear();
  Refresh();

  view_.SetEntries(WindowList::kBaud, {"115200", "460800", "921600"});
  view_.Select(WindowList::kBaud, 2);
  view_.SetEntries(WindowList::kMode, ToList(WorkModeTexts()));
  view_.Select(WindowList::kMode, 0);
  texts_.rangeLabel = "擦除范围：";
  view_.SetEntries(WindowList::kRange, ToList(RangeTexts(WorkMode::CodeUpgrade)));
  view_.Select(WindowList::kRange, 0);
  view_.SetSerialChecked(false);

  Load();

  Refresh();
  view_.SetTitle(kTitle);
  debugMode_ = false;
  ClearGrid();
  Refresh();
  return true;
}

void MainPresenter::FillPortList() {
  std::vector<std::string> entries;
  for (std::string& p : SortedPortNames(options_.listPorts ? options_.listPorts() : ListSerialPorts())) {
    if (!p.empty()) entries.push_back(std::move(p));
  }
  view_.SetEntries(WindowList::kPort, entries);
  view_.Select(WindowList::kPort, entries.empty() ? -1 : 0);
}

void MainPresenter::ClearGrid() {
  view_.ClearGrid();
  Refresh();
}

// --- Settings ----------------------------------------------------------------

SettingsModel MainPresenter::ModelFromView() const {
  SettingsModel m;
  m.pttPathText = texts_.pttPath;
  m.rememberedPttPath = rememberedPttPath_;
  const auto list = [this](WindowList l) { return SettingsList{view_.EntryCount(l), view_.Selected(l)}; };
  m.portList = list(WindowList::kPort);
  m.baudList = list(WindowList::kBaud);
  m.modeList = list(WindowList::kMode);
  m.rangeList = list(WindowList::kRange);
  return m;
}

void MainPresenter::ApplyModelLists(const SettingsModel& model, bool withRange) {
  view_.Select(WindowList::kPort, model.portList.selection);
  view_.Select(WindowList::kBaud, model.baudList.selection);
  view_.Select(WindowList::kMode, model.modeList.selection);
  if (withRange) view_.Select(WindowList::kRange, model.rangeList.selection);
}

void MainPresenter::Load() {
  SettingsModel model = ModelFromView();
  LoadSettings(model, Location(), [this](SettingsModel& m) {
    ApplyModelLists(m, false);
    ModeChange();
    m.rangeList = {view_.EntryCount(WindowList::kRange), view_.Selected(WindowList::kRange)};
  });
  ApplyModelLists(model, true);
  texts_.pttPath = model.pttPathText;
  rememberedPttPath_ = model.rememberedPttPath;
}

void MainPresenter::Save() { SaveSettings(ModelFromView(), Location(), messages_); }

// --- Handlers ----------------------------------------------------------------

void MainPresenter::ModeChange() {
  view_.SetEnabled(WindowControl::kRangeList, true);
  view_.SetEntries(WindowList::kRange, {});
  const int mode = view_.Selected(WindowList::kMode);
  if (mode >= 0 && mode <= 2) {
    const WorkMode m = static_cast<WorkMode>(mode);
    texts_.rangeLabel = m == WorkMode::ReadCode ? "读取范围：" : "擦除范围：";
    view_.SetEntries(WindowList::kRange, ToList(RangeTexts(m)));
  }
  view_.Select(WindowList::kRange, 0);
  view_.FocusStart();
  Refresh();
}

void MainPresenter::RangeChange() {
  texts_.startLabel.clear();
  texts_.endLabel.clear();
  texts_.startValue.clear();
  texts_.endValue.clear();
  const int mode = view_.Selected(WindowList::kMode);
  const int range = view_.Selected(WindowList::kRange);
  const bool readArea =
      mode == static_cast<int>(WorkMode::ReadCode) && range == static_cast<int>(ReadRange::SpecifiedArea);
  const bool eraseArea =
      mode == static_cast<int>(WorkMode::EraseFlash) && range == static_cast<int>(EraseRange::SpecifiedArea);
  if (readArea || eraseArea) {
    uint32_t start = rangeStart_;
    uint32_t end = rangeEnd_;
    if (view_.AskRange(start, end)) {
      texts_.startLabel = "开始：";
      texts_.endLabel = "结束：";
      // Read code shows upper-case hex digits, erase lower-case.
      texts_.startValue = readArea ? Format("0x%08X", start) : Format("0x%08x", start);
      texts_.endValue = readArea ? Format("0x%08X", end) : Format("0x%08x", end);
      rangeStart_ = start;
      rangeEnd_ = end;
    } else {
      view_.Select(WindowList::kRange, 0);
    }
  }
  if (mode == static_cast<int>(WorkMode::EraseFlash) && range == static_cast<int>(EraseRange::Eerom)) {
    if (!view_.ConfirmEeromErase()) view_.Select(WindowList::kRange, 0);
  }
  view_.FocusStart();
  Refresh();
}

void MainPresenter::SelectPtt() {
  std::string path = texts_.pttPath;
  if (view_.ChooseTable(path)) {
    texts_.pttPath = path;
    Save();
  }
  rememberedPttPath_ = texts_.pttPath;
  Refresh();
}

void MainPresenter::Start() {
  ClearGrid();
  // A previous worker may still be finishing its reports.
  view_.PumpUntil([this] { return !runActive_; });
  controller_.Wait();

  const int range = view_.Selected(WindowList::kRange);
  RunRequest request;
  request.mode = static_cast<WorkMode>(view_.Selected(WindowList::kMode));
  request.rangeIndex = range;
  request.programFolder = options_.programFolder;
  const std::string caption(RunningCaption(request.mode));

  if (request.mode == WorkMode::ReadCode) {
    view_.SetStartCaption(caption);
    if (!PrepareReadBack(request, "", nullptr)) {
      view_.ShowMessage("创建目录失败！", "Error", MessageIcon::kError);
      return;
    }
    texts_.pttPath = request.outputPath;
    Refresh();
    view_.ShowMessage("读取代码文件存储为: " + request.outputPath, kProgramName, MessageIcon::kNone);
  } else if (request.mode == WorkMode::EraseFlash) {
    view_.SetStartCaption(caption);
  } else {
    const char* refusal = nullptr;
    switch (LoadUpgradeTable(request, texts_.pttPath, table_, messages_, nullptr)) {
      case TableLoad::kOk: break;
      case TableLoad::kNoPath: refusal = "请选择PTT文件！"; break;
      case TableLoad::kCannotOpen: refusal = "不能打开PTT文件，请确认该文件是否存在！"; break;
      case TableLoad::kParseFailed: refusal = "解析PTT文件错误！"; break;
    }
    if (refusal) {
      view_.ShowMessage(refusal, "错误", MessageIcon::kError);
      return;
    }
    view_.SetStartCaption(caption);
  }

  request.link = view_.SerialChecked() ? LinkKind::kSerial : LinkKind::kUsb;
  if (request.link == LinkKind::kUsb) request.usbBackend = options_.usbBackend;
  request.port = view_.ShownText(WindowList::kPort);
  request.debug = debugMode_;
  request.rangeStart = rangeStart_;
  request.rangeEnd = rangeEnd_;
  const int baud = view_.Selected(WindowList::kBaud);
  request.baud = baud >= 0 && baud < 3 ? kBauds[baud] : kBauds[0];
  if (request.mode == WorkMode::EraseFlash && range == static_cast<int>(EraseRange::SpecifiedArea)) {
    // The whole blocks of the area are known once the chip is: the worker
    // asks, and waits for the answer on the window's thread.
    request.confirmAreaErase = [this](const EraseArea& area, platform::Waitable) {
      bool yes = false;
      view_.RunOnWindowThread(
          [&] { yes = view_.AskYesNo(kAreaEraseNote + EraseAreaText(area) + kAreaEraseQuestion, kWarningCaption); });
      return yes;
    };
  }
  // Every mode but read code takes the table as last parsed.
  if (request.mode != WorkMode::ReadCode) UseTable(request, table_);
  view_.SetBarPosition(0);
  Refresh();

  std::string error;
  // The engine is made on the run's worker: a USB host waits there for the
  // devices it finds. Without USB on this machine (its backend could not
  // start) the run is that of a USB link without a handset.
  const bool started = controller_.Start(
      [request](std::string* why) -> std::unique_ptr<Engine> {
        std::unique_ptr<Engine> engine = MakeEngine(request, why);
        if (!engine && request.link == LinkKind::kUsb) {
          engine = std::make_unique<UsbAbsentEngine>();
          ApplyRequest(*engine, request);
        }
        return engine;
      },
      request.mode, request.debug, &error);
  if (!started) {
    view_.SetStartCaption(kIdleCaption);
    texts_.status = error;
    Refresh();
    return;
  }
  runActive_ = true;
  // The end of the run is posted, so it cannot overtake this step; a Stop
  // pressed before the engine exists is kept for it.
  SetRunningControls(true);
}

void MainPresenter::SetRunningControls(bool running) {
  view_.SetEnabled(WindowControl::kStop, running);
  for (WindowControl c :
       {WindowControl::kStart, WindowControl::kBaudList, WindowControl::kPortList, WindowControl::kChoose,
        WindowControl::kModeList, WindowControl::kRangeList, WindowControl::kSerial}) {
    view_.SetEnabled(c, !running);
  }
}

void MainPresenter::FinishRun() {
  // An engine that could not be made says why where a run's end would.
  if (!controller_.StartError().empty()) texts_.status = controller_.StartError();
  SetRunningControls(false);
  view_.SetStartCaption(kIdleCaption);
  view_.FocusStart();
  Refresh();
  runActive_ = false;
  view_.RunFinished();
}

void MainPresenter::Stop() {
  controller_.RequestStop();
  texts_.status.clear();
  view_.PumpEvents();
  const auto until = std::chrono::steady_clock::now() + kStopPump;
  view_.PumpUntil([until] { return std::chrono::steady_clock::now() >= until; });
  Refresh();
}

void MainPresenter::WaitForRunEnd() {
  view_.PumpUntil([this] { return !runActive_ && !controller_.Running(); });
  controller_.Wait();
}

bool MainPresenter::Close(const std::function<void()>& closeWindow) {
  if (closing_) return false;
  closing_ = true;
  // Cut short, an upgrade leaves the handset with erased code blocks, so the
  // user is asked. 是 asks the engine to stop as Stop does (a stop while
  // block 0 is rewritten waits for its boot image), and the window closes
  // once the run has ended.
  if (runActive_ && !view_.AskYesNo(kStopAndExitQuestion, kWarningCaption)) {
    closing_ = false;
    return false;
  }
  controller_.RequestStop();
  WaitForRunEnd();
  if (!initFailed_) Save();
  if (closeWindow) closeWindow();
  closing_ = false;
  return true;
}

bool MainPresenter::KeyPressed(WindowKey key, bool control) {
  // Boxes the run shows are windows of their own and keep their keys.
  if (runActive_ && (key == WindowKey::kEscape || key == WindowKey::kEnter)) return true;
  if (control && key == WindowKey::kD) {
    debugMode_ = true;
    view_.SetTitle(Format("%s (调试模式)", kTitle));
  } else if (control && key == WindowKey::kN) {
    debugMode_ = false;
    view_.SetTitle(kTitle);
  }
  return false;
}

}  // namespace tarnoset
