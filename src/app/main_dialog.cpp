#include "app/main_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/block_grid_widget.h"
#include "app/color_progress_bar.h"
#include "app/dialog_units.h"
#include "app/drop_list.h"
#include "app/partition_table_dialog.h"
#include "app/range_dialog.h"
#include "app/serial_port_list.h"
#include "app/small_dialogs.h"
#include "app/usb_absent_engine.h"
#include "common/format.h"
#include "common/program_folder.h"
#include "core/run_events.h"
#include "core/work_mode.h"
#include "ptt/partition_parser.h"
#include "run/engine_factory.h"
#include "run/request_builder.h"
#include "run/usb_backends.h"
#include "settings/ini_file.h"

namespace tarnoset {
namespace {

const char kTitle[] = "Tarnoset(中文版)7.03";
// Asked when 退出 or the close box is pressed during a run.
const char kStopAndExitQuestion[] = "操作正在进行，确认要停止并退出?";
const char kWarningCaption[] = "警告！";
// An erase area that reaches block 0, the EEROM area or the reservoir.
const std::string kAreaEraseNote = "注意：\n";
const std::string kAreaEraseQuestion = "\n确认要擦除?";
constexpr int kClosePumpMs = 10;
constexpr int kStopPumpMs = 200;

const uint32_t kBauds[] = {115200, 460800, 921600};

QString Q(const std::string& text) { return QString::fromStdString(text); }

QStringList ToList(std::span<const std::string_view> texts) {
  QStringList list;
  for (std::string_view t : texts) list << QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
  return list;
}

QLabel* MakeLabel(QWidget* parent, const DialogUnits& du, const char* text, int x, int y, int w, int h,
                  const char* name, const QString& role, int id, Qt::Alignment horizontal = Qt::AlignLeft) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setAlignment(horizontal | Qt::AlignTop);
  label->setWordWrap(false);
  PlaceControl(label, du, x, y, w, h, name, role, id);
  return label;
}

}  // namespace

QString MainDialog::PlainTitle() { return QString::fromUtf8(kTitle); }

MainDialog::MainDialog(MainDialogOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), messages_(this), view_(*this) {
  setObjectName(QStringLiteral("mainDialog"));
  tableDialog_ = std::make_unique<PartitionTableDialog>(messages_, this);
  CreateControls();
  RefreshFromFields();
  controller_.SetView(&view_);
  controller_.InstallMessagePump([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
  // The worker's last step: the window is restored on its own thread, after
  // every report of the run has been shown.
  controller_.SetOnFinished([this] {
    QMetaObject::invokeMethod(
        this, [this] { FinishRun(); }, Qt::QueuedConnection);
  });
  qApp->installEventFilter(this);
}

MainDialog::~MainDialog() {
  qApp->removeEventFilter(this);
  controller_.RequestStop();
  WaitForRunEnd();
}

void MainDialog::CreateControls() {
  const DialogUnits du(font());
  setFixedSize(du.Size(320, 231));
  setSizeGripEnabled(false);

  // Drawn first, so that it lies below the controls inside it.
  auto* frame = new QFrame(this);
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(1);
  PlaceControl(frame, du, 6, 28, 307, 176, "frame", QStringLiteral("Frame"));

  MakeLabel(this, du, "目标文件:", 6, 7, 39, 14, "targetFileLabel", QStringLiteral("目标文件:"), 1034);
  pttPath_ = MakeLabel(this, du, "ppt file", 45, 7, 243, 14, "pttPath_1008", QStringLiteral("PTT path"), 1008);
  choose_ = new QPushButton(QStringLiteral("选择"), this);
  PlaceControl(choose_, du, 288, 7, 26, 14, "choose_1007", QStringLiteral("Choose the partition table"), 1007);

  grid_ = new BlockGridWidget(this);
  PlaceControl(grid_, du, 6, 28, 166, 132, "grid_1029", QStringLiteral("Chip information grid"), 1029);

  serial_ = new QCheckBox(QStringLiteral("串口："), this);
  PlaceControl(serial_, du, 182, 35, 36, 12, "serial_1074", QStringLiteral("Serial link"), 1074);
  auto placeList = [&](DropList* list, int x, int y, int w, const char* name, const char* role, int id) {
    PlaceControl(list, du, x, y, w, 12, name, QString::fromLatin1(role), id);
    list->setGeometry(list->x(), list->y(), list->width(), list->sizeHint().height());
  };
  portList_ = new DropList(this);
  placeList(portList_, 226, 35, 82, "portList_1000", "Port", 1000);
  MakeLabel(this, du, "波特率：", 182, 55, 36, 12, "baudLabel", QStringLiteral("波特率："), 1037);
  baudList_ = new DropList(this);
  placeList(baudList_, 226, 55, 82, "baudList_1021", "Baud rate", 1021);
  MakeLabel(this, du, "工作模式：", 182, 75, 36, 12, "modeLabel", QStringLiteral("工作模式："), 1038);
  modeList_ = new DropList(this);
  placeList(modeList_, 226, 75, 82, "modeList_1022", "Work mode", 1022);
  rangeLabel_ =
      MakeLabel(this, du, "擦除范围：", 182, 95, 38, 12, "rangeLabel_1039", QStringLiteral("Range label"), 1039);
  rangeList_ = new DropList(this);
  placeList(rangeList_, 226, 95, 82, "rangeList_1023", "Range", 1023);

  startLabel_ = MakeLabel(this, du, "开始：", 198, 113, 27, 12, "startLabel_1064", QStringLiteral("Start label"), 1064);
  startValue_ =
      MakeLabel(this, du, "START", 226, 113, 82, 12, "startValue_1066", QStringLiteral("Start address"), 1066);
  endLabel_ = MakeLabel(this, du, "结束：", 198, 128, 27, 12, "endLabel_1065", QStringLiteral("End label"), 1065);
  endValue_ = MakeLabel(this, du, "END", 226, 128, 82, 12, "endValue_1067", QStringLiteral("End address"), 1067);
  QLabel* portNumber =
      MakeLabel(this, du, "串口号：", 257, 128, 35, 12, "portNumberLabel", QStringLiteral("串口号："), 1035);
  portNumber->hide();

  MakeLabel(this, du, "花费时间：", 182, 151, 36, 12, "elapsedLabel", QStringLiteral("花费时间："), 1042);
  elapsed_ =
      MakeLabel(this, du, "S", 226, 151, 82, 12, "elapsed_1012", QStringLiteral("Time spent"), 1012, Qt::AlignHCenter);
  MakeLabel(this, du, "当前进度：", 182, 167, 36, 14, "progressLabel", QStringLiteral("当前进度："), 1041);
  bar_ = new ColorProgressBar(this);
  PlaceControl(bar_, du, 226, 167, 82, 14, "progress_1004", QStringLiteral("Progress"), 1004);
  MakeLabel(this, du, "芯片信息:", 9, 169, 35, 12, "chipLabel", QStringLiteral("芯片信息:"), 1044);
  chip_ = MakeLabel(this, du, "0 0 0 0", 45, 169, 126, 12, "chip_1010", QStringLiteral("Chip information"), 1010);
  MakeLabel(this, du, "当前状态:", 9, 187, 36, 12, "statusLabel", QStringLiteral("当前状态:"), 1045);
  status_ =
      MakeLabel(this, du, "Static", 45, 187, 263, 12, "status_1003", QStringLiteral("Status"), 1003, Qt::AlignHCenter);
  version_ = MakeLabel(this, du, "更新日期： 2007-09-19", 6, 215, 112, 10, "version_1031",
                       QStringLiteral("Configuration version"), 1031);

  start_ = new QPushButton(QStringLiteral("开始"), this);
  PlaceControl(start_, du, 125, 211, 55, 16, "start_1001", QStringLiteral("Start"), 1001);
  stop_ = new QPushButton(QStringLiteral("停止"), this);
  PlaceControl(stop_, du, 192, 211, 55, 16, "stop_1002", QStringLiteral("Stop"), 1002);
  exit_ = new QPushButton(QStringLiteral("退出"), this);
  PlaceControl(exit_, du, 258, 211, 55, 16, "exit_1", QStringLiteral("Exit"), 1);
  exit_->setDefault(true);

  connect(start_, &QPushButton::clicked, this, &MainDialog::Start);
  connect(stop_, &QPushButton::clicked, this, &MainDialog::Stop);
  connect(exit_, &QPushButton::clicked, this, &QDialog::accept);
  connect(choose_, &QPushButton::clicked, this, &MainDialog::SelectPtt);
  connect(modeList_, &QComboBox::activated, this, &MainDialog::ModeChange);
  connect(rangeList_, &QComboBox::activated, this, &MainDialog::RangeChange);
  connect(portList_, &QComboBox::activated, this, [this] { start_->setFocus(); });
}

bool MainDialog::Initialise() {
  setWindowIcon(QApplication::windowIcon());

  IniFile ini;
  ini.SetFileName("FlashChip");
  ini.SetFolder(ProgramFolder());
  std::string date;
  std::string ver;
  if (!ini.OpenRead() || !ini.GetString("VERSION", "DATE", date) || !ini.GetString("VERSION", "VER", ver)) {
    initFailed_ = true;
    Box("读FlashChip.ini错误，请检查该文件是否存在或损坏！", "ERROR", MessageIcon::kError);
    return false;
  }
  ini.Close();
  fields_.version = "配置文件：" + date + "(V" + ver + ")";

  if (options_.showPortSearch) {
    PortSearchDialog search(this);
    search.exec();
  }

  stop_->setEnabled(false);
  fields_.status.clear();
  RefreshFromFields();

  FillPortList();
  bar_->SetRange(0, 100);
  bar_->SetPos(0);
  fields_.chip.clear();
  RefreshFromFields();

  baudList_->SetEntries({QStringLiteral("115200"), QStringLiteral("460800"), QStringLiteral("921600")});
  baudList_->Select(2);
  modeList_->SetEntries(ToList(WorkModeTexts()));
  modeList_->Select(0);
  fields_.rangeLabel = "擦除范围：";
  rangeList_->SetEntries(ToList(RangeTexts(WorkMode::CodeUpgrade)));
  rangeList_->Select(0);
  serial_->setChecked(false);

  Load();

  RefreshFromFields();
  setWindowTitle(PlainTitle());
  debugMode_ = false;
  ClearGrid();
  RefreshFromFields();

  // Centred on the screen, as the dialog template asks.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  return true;
}

void MainDialog::FillPortList() {
  const std::vector<std::string> ports = SortedPortNames(options_.listPorts ? options_.listPorts() : ListSerialPorts());
  QStringList entries;
  for (const std::string& p : ports) {
    if (!p.empty()) entries << Q(p);
  }
  portList_->SetEntries(entries);
  portList_->Select(entries.isEmpty() ? -1 : 0);
}

void MainDialog::RefreshFromFields() {
  status_->setText(Q(fields_.status));
  pttPath_->setText(Q(fields_.pttPath));
  pttPath_->setToolTip(pttPath_->text());
  chip_->setText(Q(fields_.chip));
  elapsed_->setText(Q(fields_.elapsed));
  version_->setText(Q(fields_.version));
  rangeLabel_->setText(Q(fields_.rangeLabel));
  startLabel_->setText(Q(fields_.startLabel));
  endLabel_->setText(Q(fields_.endLabel));
  startValue_->setText(Q(fields_.startValue));
  endValue_->setText(Q(fields_.endValue));
}

void MainDialog::ClearGrid() {
  grid_->Model().SetColumns(0);
  grid_->Model().SetRows(0);
  RefreshFromFields();
}

void MainDialog::Box(const std::string& text, const std::string& caption, MessageIcon icon) {
  ShowMessageBox(this, text, caption, icon);
}

// --- Settings ----------------------------------------------------------------

SettingsModel MainDialog::ModelFromWidgets() const {
  SettingsModel m;
  m.pttPathText = fields_.pttPath;
  m.rememberedPttPath = rememberedPttPath_;
  m.portList = {portList_->count(), portList_->SelectedIndex()};
  m.baudList = {baudList_->count(), baudList_->SelectedIndex()};
  m.modeList = {modeList_->count(), modeList_->SelectedIndex()};
  m.rangeList = {rangeList_->count(), rangeList_->SelectedIndex()};
  return m;
}

void MainDialog::ApplyModelLists(const SettingsModel& model, bool withRange) {
  portList_->Select(model.portList.selection);
  baudList_->Select(model.baudList.selection);
  modeList_->Select(model.modeList.selection);
  if (withRange) rangeList_->Select(model.rangeList.selection);
}

void MainDialog::Load() {
  SettingsModel model = ModelFromWidgets();
  LoadSettings(model, SettingsLocation::ForProgram(), [this](SettingsModel& m) {
    ApplyModelLists(m, false);
    ModeChange();
    m.rangeList = {rangeList_->count(), rangeList_->SelectedIndex()};
  });
  ApplyModelLists(model, true);
  fields_.pttPath = model.pttPathText;
  rememberedPttPath_ = model.rememberedPttPath;
}

void MainDialog::Save() { SaveSettings(ModelFromWidgets(), SettingsLocation::ForProgram(), messages_); }

// --- Handlers ----------------------------------------------------------------

void MainDialog::ModeChange() {
  rangeList_->setEnabled(true);
  rangeList_->SetEntries({});
  const int mode = modeList_->SelectedIndex();
  if (mode >= 0 && mode <= 2) {
    const WorkMode m = static_cast<WorkMode>(mode);
    fields_.rangeLabel = m == WorkMode::ReadCode ? "读取范围：" : "擦除范围：";
    rangeList_->SetEntries(ToList(RangeTexts(m)));
  }
  rangeList_->Select(0);
  start_->setFocus();
  RefreshFromFields();
}

void MainDialog::RangeChange() {
  fields_.startLabel.clear();
  fields_.endLabel.clear();
  fields_.startValue.clear();
  fields_.endValue.clear();
  const int mode = modeList_->SelectedIndex();
  const int range = rangeList_->SelectedIndex();
  const bool readArea =
      mode == static_cast<int>(WorkMode::ReadCode) && range == static_cast<int>(ReadRange::SpecifiedArea);
  const bool eraseArea =
      mode == static_cast<int>(WorkMode::EraseFlash) && range == static_cast<int>(EraseRange::SpecifiedArea);
  if (readArea || eraseArea) {
    RangeDialog dialog(this);
    dialog.SetStart(rangeStart_);
    dialog.SetEnd(rangeEnd_);
    if (dialog.exec() == QDialog::Accepted) {
      fields_.startLabel = "开始：";
      fields_.endLabel = "结束：";
      // Read code shows upper-case hex digits, erase lower-case.
      fields_.startValue = readArea ? Format("0x%08X", dialog.Start()) : Format("0x%08x", dialog.Start());
      fields_.endValue = readArea ? Format("0x%08X", dialog.End()) : Format("0x%08x", dialog.End());
      rangeStart_ = dialog.Start();
      rangeEnd_ = dialog.End();
    } else {
      rangeList_->Select(0);
    }
  }
  if (mode == static_cast<int>(WorkMode::EraseFlash) && range == static_cast<int>(EraseRange::Eerom)) {
    EraseWarningDialog warning(this);
    if (warning.exec() != QDialog::Accepted) rangeList_->Select(0);
  }
  start_->setFocus();
  RefreshFromFields();
}

void MainDialog::SelectPtt() {
  tableDialog_->SetTablePath(fields_.pttPath);
  if (tableDialog_->exec() == QDialog::Accepted) {
    fields_.pttPath = tableDialog_->TablePath();
    Save();
  }
  rememberedPttPath_ = fields_.pttPath;
  RefreshFromFields();
}

void MainDialog::ShowAbout() {
  AboutDialog about(this);
  about.exec();
}

void MainDialog::Start() {
  ClearGrid();
  // A previous worker may still be finishing its reports.
  PumpUntil([this] { return !runActive_; });
  controller_.Wait();

  const int mode = modeList_->SelectedIndex();
  const int range = rangeList_->SelectedIndex();
  RunRequest request;
  request.mode = static_cast<WorkMode>(mode);
  request.rangeIndex = range;

  request.programFolder = ProgramFolder();
  if (request.mode == WorkMode::ReadCode) {
    start_->setText(QString::fromUtf8(RunningCaption(request.mode).data()));
    if (!PrepareReadBack(request, "", nullptr)) {
      Box("创建目录失败！", "Error", MessageIcon::kError);
      return;
    }
    fields_.pttPath = request.outputPath;
    RefreshFromFields();
    Box("读取代码文件存储为: " + request.outputPath, kProgramName);
  } else if (request.mode == WorkMode::EraseFlash) {
    start_->setText(QString::fromUtf8(RunningCaption(request.mode).data()));
  } else {
    switch (LoadUpgradeTable(request, fields_.pttPath, tableDialog_->Table(), messages_, nullptr)) {
      case TableLoad::kOk: break;
      case TableLoad::kNoPath: Box("请选择PTT文件！", "错误", MessageIcon::kError); return;
      case TableLoad::kCannotOpen: Box("不能打开PTT文件，请确认该文件是否存在！", "错误", MessageIcon::kError); return;
      case TableLoad::kParseFailed: Box("解析PTT文件错误！", "错误", MessageIcon::kError); return;
    }
    start_->setText(QString::fromUtf8(RunningCaption(request.mode).data()));
  }

  request.link = serial_->isChecked() ? LinkKind::kSerial : LinkKind::kUsb;
  // The window's USB link is this machine's own USB (libusb).
  if (request.link == LinkKind::kUsb) request.usbBackend = kLibUsbBackend;
  request.port = portList_->ShownText().toStdString();
  request.debug = debugMode_;
  request.rangeStart = rangeStart_;
  request.rangeEnd = rangeEnd_;
  const int baud = baudList_->SelectedIndex();
  request.baud = baud >= 0 && baud < 3 ? kBauds[baud] : kBauds[0];
  if (request.mode == WorkMode::EraseFlash && range == static_cast<int>(EraseRange::SpecifiedArea)) {
    // The whole blocks of the area are known once the chip is: the worker
    // asks, and waits for the answer on the window's thread.
    request.confirmAreaErase = [this](const EraseArea& area, int) {
      bool yes = false;
      QMetaObject::invokeMethod(
          this,
          [&] { yes = AskYesNo(this, kAreaEraseNote + EraseAreaText(area) + kAreaEraseQuestion, kWarningCaption); },
          Qt::BlockingQueuedConnection);
      return yes;
    };
  }
  // Every mode but read code takes the table as last parsed.
  if (request.mode != WorkMode::ReadCode) UseTable(request, tableDialog_->Table());
  bar_->SetPos(0);
  RefreshFromFields();

  std::string error;
  // The engine is made on the run's worker: a USB host waits there for the
  // devices it finds. Without USB on this machine (libusb could not start)
  // the run is that of a USB link without a handset.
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
    start_->setText(QStringLiteral("开始"));
    fields_.status = error;
    RefreshFromFields();
    return;
  }
  runActive_ = true;
  // The end of the run is posted, so it cannot overtake this step; a Stop
  // pressed before the engine exists is kept for it.
  SetRunningControls(true);
}

void MainDialog::SetRunningControls(bool running) {
  stop_->setEnabled(running);
  start_->setEnabled(!running);
  baudList_->setEnabled(!running);
  portList_->setEnabled(!running);
  choose_->setEnabled(!running);
  modeList_->setEnabled(!running);
  rangeList_->setEnabled(!running);
  serial_->setEnabled(!running);
}

void MainDialog::FinishRun() {
  // An engine that could not be made says why where a run's end would.
  if (!controller_.StartError().empty()) fields_.status = controller_.StartError();
  SetRunningControls(false);
  start_->setText(QStringLiteral("开始"));
  start_->setFocus();
  RefreshFromFields();
  runActive_ = false;
  emit runFinished();
}

void MainDialog::Stop() {
  controller_.RequestStop();
  fields_.status.clear();
  QCoreApplication::processEvents();
  QElapsedTimer waited;
  waited.start();
  PumpUntil([&waited] { return waited.elapsed() >= kStopPumpMs; });
  RefreshFromFields();
}

void MainDialog::PumpUntil(const std::function<bool()>& finished) {
  if (finished()) return;
  // The tick wakes the loop when nothing else happens.
  QTimer tick;
  tick.start(kClosePumpMs);
  while (!finished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void MainDialog::WaitForRunEnd() {
  PumpUntil([this] { return !runActive_ && !controller_.Running(); });
  controller_.Wait();
}

void MainDialog::done(int result) {
  if (closing_) return;
  closing_ = true;
  // Only 退出 and the close box get here during a run (Esc and Enter are
  // held back in eventFilter). Cut short, an upgrade leaves the handset
  // with erased code blocks, so the user is asked. 是 asks the engine to
  // stop as Stop does (a stop while block 0 is rewritten waits for its boot
  // image), and the window closes once the run has ended.
  if (runActive_ && !AskYesNo(this, kStopAndExitQuestion, kWarningCaption)) {
    closing_ = false;
    return;
  }
  controller_.RequestStop();
  WaitForRunEnd();
  if (!initFailed_) Save();
  QDialog::done(result);
  closing_ = false;
}

// --- Keys and the About entry ----------------------------------------------

bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // During a run Esc and Enter do nothing, whatever has the focus: they
    // would close the window (Enter presses 退出, the default button) or
    // press a focused button. Boxes the run shows are windows of their own
    // and keep their keys.
    const bool closingKey = key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (runActive_ && closingKey) return true;
    if (key->modifiers() & Qt::ControlModifier) {
      if (key->key() == Qt::Key_D) {
        debugMode_ = true;
        setWindowTitle(QString::fromStdString(Format("%s (调试模式)", kTitle)));
      } else if (key->key() == Qt::Key_N) {
        debugMode_ = false;
        setWindowTitle(PlainTitle());
      }
    }
  }
  return QDialog::eventFilter(watched, event);  // the key goes on as usual
}

void MainDialog::contextMenuEvent(QContextMenuEvent* event) {
  // Desktops without a window menu of their own reach the About box here.
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("windowMenu"));
  menu.addAction(QStringLiteral("About Tarnoset"), this, &MainDialog::ShowAbout);
  menu.exec(event->globalPos());
}

}  // namespace tarnoset
