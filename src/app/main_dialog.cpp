/*
 * Builds the main window from dialog-unit positions and connects it to the presenter, which
 * decides what happens. Clicks, list choices, keys and closing go to the presenter; it answers
 * through the small drawing and asking methods here, which set widgets or run modal dialogs. Work
 * on other threads reaches the widgets through RunOnWindowThread, which waits, or PostToWindow,
 * which does not. The controls must exist before the presenter, and the presenter must be shut
 * down before they go.
 */
#include "app/main_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "app/block_grid_widget.h"
#include "app/color_progress_bar.h"
#include "app/dialog_units.h"
#include "app/drop_list.h"
#include "app/partition_table_dialog.h"
#include "app/range_dialog.h"
#include "app/small_dialogs.h"
#include "common/program_folder.h"
#include "run/usb_backends.h"

namespace tarnoset {
namespace {

// How often a wait of the window wakes when nothing else happens.
constexpr int kPumpTickMs = 10;

// The standard strings passed to the widgets are taken as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The parent owns the label, so callers keep the pointer only when they change the text later.
QLabel* MakeLabel(QWidget* parent, const DialogUnits& du, const char* text, int x, int y, int w, int h,
                  const char* name, const QString& role, int id, Qt::Alignment horizontal = Qt::AlignLeft) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setAlignment(horizontal | Qt::AlignTop);
  label->setWordWrap(false);
  PlaceControl(label, du, x, y, w, h, name, role, id);
  return label;
}

// Takes the options by value so that the port callback and the backend name can be moved out of
// them. An empty backend name selects libusb.
MainPresenterOptions PresenterOptions(MainDialogOptions options) {
  MainPresenterOptions p;
  p.programFolder = ProgramFolder();
  p.programBaseName = ProgramBaseName();
  p.showPortSearch = options.showPortSearch;
  p.listPorts = std::move(options.listPorts);
  // The window's USB link is this machine's own USB (libusb).
  p.usbBackend = options.usbBackend.empty() ? std::string(kLibUsbBackend) : std::move(options.usbBackend);
  return p;
}

// Return and the keypad's Enter count as the same key. Keys without a meaning here still reach the
// presenter, as kOther.
WindowKey KeyOf(int key) {
  switch (key) {
    case Qt::Key_Escape: return WindowKey::kEscape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return WindowKey::kEnter;
    case Qt::Key_D: return WindowKey::kD;
    case Qt::Key_N: return WindowKey::kN;
    default: return WindowKey::kOther;
  }
}

}  // namespace

QString MainDialog::PlainTitle() { return QString::fromUtf8(MainPresenter::PlainTitle()); }

// The order matters: the presenter draws on the controls, the table dialog takes the presenter's
// table, and the event filter goes in last because it uses presenter_ without testing it.
MainDialog::MainDialog(MainDialogOptions options, QWidget* parent) : QDialog(parent), messages_(this), view_(*this) {
  setObjectName(QStringLiteral("mainDialog"));
  CreateControls();
  MainView& drawn = *this;
  presenter_ = std::make_unique<MainPresenter>(drawn, view_, PresenterOptions(std::move(options)));
  tableDialog_ = std::make_unique<PartitionTableDialog>(presenter_->Table(), messages_, this);
  presenter_->Refresh();
  qApp->installEventFilter(this);
}

MainDialog::~MainDialog() {
  // Taken out first, because the filter would otherwise use the presenter while it is shut down
  // and after it is gone.
  qApp->removeEventFilter(this);
  // The run reports to the widgets: it ends while they all exist.
  presenter_->Shutdown();
  // The pointer is null from here on, which done() tests for. The child widgets are deleted later,
  // by the base class.
  presenter_.reset();
}

// All positions are dialog units, turned into pixels with the font in force now, so the
// application's font must be set before the window is built. The order of creation is also the
// stacking order and the default tab order.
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
  // The template's height of 12 units is replaced by the height the style asks for; position and
  // width stay as placed.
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
  // Hidden from the start. It spans 257 to 292 on the row where the end address spans 226 to 308,
  // so the two would overlap if it were shown.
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
  // accept() ends in done(), so this button takes the same path through the presenter as the close
  // box.
  connect(exit_, &QPushButton::clicked, this, &QDialog::accept);
  connect(choose_, &QPushButton::clicked, this, &MainDialog::SelectPtt);
  // activated fires for the user's choice only, so entries or selections set by the presenter do
  // not come back as a mode or range change. It also fires when the same entry is chosen again.
  connect(modeList_, &QComboBox::activated, this, &MainDialog::ModeChange);
  connect(rangeList_, &QComboBox::activated, this, &MainDialog::RangeChange);
  connect(portList_, &QComboBox::activated, this, [this] { start_->setFocus(); });
}

// False means the window must not be shown; the caller then ends the program. The icon is the one
// the application was given, so that has to be set earlier.
bool MainDialog::Initialise() {
  setWindowIcon(QApplication::windowIcon());
  if (!presenter_->Initialise()) return false;
  // Centred on the screen, as the dialog template asks.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The available area leaves out panels and docks. With an area of 1920 by 1080 at the origin
    // and a window of 640 by 460, the centres are (959, 539) and (319, 229), so the window moves
    // to (640, 310).
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  return true;
}

// Closing by accept, reject or the close box ends up here. The presenter is given the last step as
// a callback, so the dialog closes when the presenter runs it, not necessarily before this
// returns.
void MainDialog::done(int result) {
  // Only 退出 and the close box get here during a run (Esc and Enter are
  // held back in eventFilter).
  if (!presenter_) {
    QDialog::done(result);
    return;
  }
  // The callback names the base class's done: calling this one again would start another close
  // instead of finishing it.
  presenter_->Close([this, result] { QDialog::done(result); });
}

// --- Drawing the presenter -------------------------------------------------

DropList& MainDialog::ListOf(WindowList list) const {
  // There is no default case, so the compiler can point out a list added to the enumeration but
  // not handled here.
  switch (list) {
    case WindowList::kPort: return *portList_;
    case WindowList::kBaud: return *baudList_;
    case WindowList::kMode: return *modeList_;
    case WindowList::kRange: break;
  }
  return *rangeList_;
}

void MainDialog::SetTitle(const std::string& title) { setWindowTitle(Q(title)); }

void MainDialog::ShowTexts(const WindowTexts& texts) {
  status_->setText(Q(texts.status));
  pttPath_->setText(Q(texts.pttPath));
  // The label has a fixed width and does not wrap, so the tooltip gives the whole of a path that
  // is cut off.
  pttPath_->setToolTip(pttPath_->text());
  chip_->setText(Q(texts.chip));
  elapsed_->setText(Q(texts.elapsed));
  version_->setText(Q(texts.version));
  rangeLabel_->setText(Q(texts.rangeLabel));
  startLabel_->setText(Q(texts.startLabel));
  endLabel_->setText(Q(texts.endLabel));
  startValue_->setText(Q(texts.startValue));
  endValue_->setText(Q(texts.endValue));
}

void MainDialog::SetStartCaption(const std::string& caption) { start_->setText(Q(caption)); }

void MainDialog::SetEnabled(WindowControl control, bool enabled) {
  // Every value of WindowControl needs its case below, because the pointer is used after the
  // switch without a test.
  QWidget* widget = nullptr;
  switch (control) {
    case WindowControl::kStart: widget = start_; break;
    case WindowControl::kStop: widget = stop_; break;
    case WindowControl::kChoose: widget = choose_; break;
    case WindowControl::kSerial: widget = serial_; break;
    case WindowControl::kPortList: widget = portList_; break;
    case WindowControl::kBaudList: widget = baudList_; break;
    case WindowControl::kModeList: widget = modeList_; break;
    case WindowControl::kRangeList: widget = rangeList_; break;
  }
  widget->setEnabled(enabled);
}

void MainDialog::FocusStart() { start_->setFocus(); }

void MainDialog::SetEntries(WindowList list, const std::vector<std::string>& entries) {
  QStringList texts;
  for (const std::string& e : entries) texts << Q(e);
  ListOf(list).SetEntries(texts);
}

void MainDialog::Select(WindowList list, int index) { ListOf(list).Select(index); }

int MainDialog::Selected(WindowList list) const { return ListOf(list).SelectedIndex(); }

int MainDialog::EntryCount(WindowList list) const { return ListOf(list).count(); }

// Gives the field's text even when the user typed it and Selected() therefore returns -1.
std::string MainDialog::ShownText(WindowList list) const { return ListOf(list).ShownText().toStdString(); }

bool MainDialog::SerialChecked() const { return serial_->isChecked(); }

void MainDialog::SetSerialChecked(bool checked) { serial_->setChecked(checked); }

void MainDialog::ClearGrid() {
  grid_->Model().SetColumns(0);
  grid_->Model().SetRows(0);
}

// Setting the range also moves the position back to the minimum, so a position has to be set after
// it.
void MainDialog::SetBarRange(int minimum, int maximum) { bar_->SetRange(minimum, maximum); }

void MainDialog::SetBarPosition(int position) { bar_->SetPos(position); }

void MainDialog::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
  ShowMessageBox(this, text, caption, icon);
}

bool MainDialog::AskYesNo(const std::string& text, const std::string& caption) {
  // The qualified name reaches the free function; the plain name would find this method.
  return tarnoset::AskYesNo(this, text, caption);
}

// Both values go in as the dialog's starting contents and are written back only when it is
// accepted; after a cancel they are unchanged.
bool MainDialog::AskRange(uint32_t& start, uint32_t& end) {
  RangeDialog dialog(this);
  dialog.SetStart(start);
  dialog.SetEnd(end);
  if (dialog.exec() != QDialog::Accepted) return false;
  start = dialog.Start();
  end = dialog.End();
  return true;
}

// Closing the warning in any way other than accepting it counts as a refusal.
bool MainDialog::ConfirmEeromErase() {
  EraseWarningDialog warning(this);
  return warning.exec() == QDialog::Accepted;
}

// The same dialog object serves each call, so the path is set again before it is shown. The
// caller's path changes only on acceptance.
bool MainDialog::ChooseTable(std::string& path) {
  tableDialog_->SetTablePath(path);
  if (tableDialog_->exec() != QDialog::Accepted) return false;
  path = tableDialog_->TablePath();
  return true;
}

void MainDialog::ShowAboutBox() {
  AboutDialog about(this);
  about.exec();
}

void MainDialog::ShowPortSearch() {
  PortSearchDialog search(this);
  search.exec();
}

// Handles the events already waiting and returns without blocking. Their handlers run inside this
// call, so a click on a button may have taken effect by the time it returns.
void MainDialog::PumpEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// Keeps the window alive while the caller waits. The condition is tested first, so a wait that is
// already over handles no events.
void MainDialog::PumpUntil(const std::function<bool()>& done) {
  if (done()) return;
  // The tick wakes the loop when nothing else happens.
  QTimer tick;
  // A condition that another thread fulfils without posting an event is noticed at the next tick,
  // after about 10 ms.
  tick.start(kPumpTickMs);
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// On the window's own thread the step runs directly, since a blocking call queued to the same
// thread would wait for itself forever. Other threads are held until the step has run, so it may
// refer to the caller's locals, but the window's thread must be handling events meanwhile.
void MainDialog::RunOnWindowThread(const std::function<void()>& step) {
  if (QThread::currentThread() == thread()) {
    step();
    return;
  }
  QMetaObject::invokeMethod(this, step, Qt::BlockingQueuedConnection);
}

// Returns at once, and defers the step even when called on the window's thread. The step must own
// what it uses, because the caller's locals may be gone when it runs.
void MainDialog::PostToWindow(std::function<void()> step) {
  // Queued on the window: dropped with it.
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// --- Keys and the About entry ----------------------------------------------

bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the events of the whole application. Comparing the top-level window leaves
  // keys typed in other dialogs alone, and the widget test must come before the cast, since
  // objects that are not widgets receive key events too.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Whatever has the focus: Esc and Enter would close the window (Enter
    // presses 退出, the default button) or press a focused button.
    if (presenter_->KeyPressed(KeyOf(key->key()), (key->modifiers() & Qt::ControlModifier) != 0)) return true;
  }
  return QDialog::eventFilter(watched, event);  // the key goes on as usual
}

void MainDialog::contextMenuEvent(QContextMenuEvent* event) {
  // Desktops without a window menu of their own reach the About box here.
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("windowMenu"));
  menu.addAction(QStringLiteral("About Tarnoset"), this, &MainDialog::ShowAbout);
  // exec returns once the menu is closed, so the menu can live on the stack.
  menu.exec(event->globalPos());
}

}  // namespace tarnoset
