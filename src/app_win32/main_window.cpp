#include "app_win32/main_window.h"

#include <commctrl.h>

#include "app_win32/control_ids.h"
#include "app_win32/dialog_look.h"

namespace tarnoset::win32 {
namespace {

// How often a wait of the window wakes when nothing else happens.
constexpr DWORD kPumpTickMs = 10;

WindowKey KeyOf(WPARAM key) {
  switch (key) {
    case VK_ESCAPE: return WindowKey::kEscape;
    case VK_RETURN: return WindowKey::kEnter;
    case 'D': return WindowKey::kD;
    case 'N': return WindowKey::kN;
    default: return WindowKey::kOther;
  }
}

std::string WindowText(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return Utf8(text);
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options) : options_(std::move(options)) {
  PictureTargets targets;
  targets.bar = &bar_;
  targets.grid = &grid_;
  targets.texts = [this]() -> WindowTexts& { return presenter_->Texts(); };
  targets.refresh = [this] { presenter_->Refresh(); };
  targets.owner = [this] { return dialog_; };
  picture_ = std::make_unique<WindowPicture>(std::move(targets));
  runView_ = std::make_unique<WindowRunView>(thread_, *picture_);
}

MainWindow::~MainWindow() {
  // The run reports to the controls: it ends while they all exist.
  if (presenter_) presenter_->Shutdown();
  presenter_.reset();
  thread_.Unbind();
  bar_.Detach();
  if (dialog_ != nullptr && IsWindow(dialog_)) DestroyWindow(dialog_);
}

bool MainWindow::Create() {
  dialog_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, &MainWindow::Proc,
                               reinterpret_cast<LPARAM>(this));
  if (dialog_ == nullptr) return false;
  thread_.Bind(dialog_);
  messages_.SetOwner(dialog_);
  bar_.Attach(Item(IDC_PROGRESS));
  grid_.Attach(Item(IDC_GRID));

  // The About entry of the system menu.
  wchar_t about[64] = {};
  if (LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUT, about, 64) > 0) {
    HMENU menu = GetSystemMenu(dialog_, FALSE);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUT, about);
  }
  icon_ = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_PROGRAM));
  SendMessageW(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

  MainPresenterOptions p;
  p.programFolder = options_.programFolder;
  p.programBaseName = options_.programBaseName;
  p.showPortSearch = options_.showPortSearch;
  p.listPorts = options_.listPorts ? options_.listPorts : &ComPortsThatOpen;
  p.usbBackend = options_.usbBackend;
  MainView& drawn = *this;
  presenter_ = std::make_unique<MainPresenter>(drawn, *runView_, std::move(p));
  presenter_->Refresh();
  if (!presenter_->Initialise()) {
    presenter_.reset();
    DestroyWindow(dialog_);
    dialog_ = nullptr;
    return false;
  }
  return true;
}

int MainWindow::Run() {
  ShowWindow(dialog_, SW_SHOW);
  SetForegroundWindow(dialog_);
  MSG msg;
  while (!quit_ && GetMessageW(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
  return 0;
}

void MainWindow::Dispatch(MSG& msg) {
  if (msg.message == WM_QUIT) {
    quit_ = true;
    return;
  }
  const bool ours = dialog_ != nullptr && (msg.hwnd == dialog_ || IsChild(dialog_, msg.hwnd));
  if (ours && msg.message == WM_KEYDOWN && presenter_) {
    if (presenter_->KeyPressed(KeyOf(msg.wParam), GetKeyState(VK_CONTROL) < 0)) return;
  }
  if (ours && IsDialogMessageW(dialog_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void MainWindow::PumpEvents() {
  MSG msg;
  while (!quit_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The outer loop ends on it.
      quit_ = true;
      break;
    }
    Dispatch(msg);
  }
}

void MainWindow::PumpUntil(const std::function<bool()>& done) {
  while (!done()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpTickMs, QS_ALLINPUT);
    PumpEvents();
  }
}

INT_PTR CALLBACK MainWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    return TRUE;
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (!grid_.OnNotify(reinterpret_cast<const NMHDR*>(lParam), &result)) return FALSE;
      SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, result);
      return TRUE;
    }
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == IDM_ABOUT) {
        if (presenter_) presenter_->ShowAbout();
        return TRUE;
      }
      return FALSE;
    case kRunStepsMessage: thread_.RunQueued(); return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: return DialogColor(message, wParam);
    case WM_DESTROY:
      thread_.Unbind();
      PostQuitMessage(0);
      return FALSE;
    default: return FALSE;
  }
}

void MainWindow::OnCommand(int id, int code) {
  if (!presenter_) return;
  switch (id) {
    case IDC_START:
      if (code == BN_CLICKED) presenter_->Start();
      break;
    case IDC_STOP:
      if (code == BN_CLICKED) presenter_->Stop();
      break;
    case IDC_CHOOSE:
      if (code == BN_CLICKED) presenter_->SelectPtt();
      break;
    case IDC_PORT_LIST:
    case IDC_BAUD_LIST:
    case IDC_MODE_LIST:
    case IDC_RANGE_LIST: {
      const int list = id == IDC_PORT_LIST ? 0 : id == IDC_BAUD_LIST ? 1 : id == IDC_MODE_LIST ? 2 : 3;
      if (code == CBN_EDITCHANGE) typed_[list] = true;
      if (code != CBN_SELCHANGE) break;
      typed_[list] = false;
      if (id == IDC_MODE_LIST) presenter_->ModeChange();
      if (id == IDC_RANGE_LIST) presenter_->RangeChange();
      if (id == IDC_PORT_LIST) FocusStart();
      break;
    }
    case IDOK:
    case IDCANCEL:
      // 退出, Enter, Esc and the close box.
      presenter_->Close([this] { DestroyWindow(dialog_); });
      break;
    default: break;
  }
}

// --- Drawing the presenter -----------------------------------------------------

int MainWindow::IdOf(WindowList list) {
  switch (list) {
    case WindowList::kPort: return IDC_PORT_LIST;
    case WindowList::kBaud: return IDC_BAUD_LIST;
    case WindowList::kMode: return IDC_MODE_LIST;
    case WindowList::kRange: break;
  }
  return IDC_RANGE_LIST;
}

void MainWindow::SetTitle(const std::string& title) { SetWindowTextW(dialog_, Wide(title).c_str()); }

void MainWindow::ShowTexts(const WindowTexts& texts) {
  const auto show = [this](int id, const std::string& text, std::string& shown) {
    if (text == shown && !shown.empty()) return;
    shown = text;
    SetDlgItemTextW(dialog_, id, Wide(text).c_str());
  };
  show(IDC_STATUS, texts.status, shown_.status);
  show(IDC_PTT_PATH, texts.pttPath, shown_.pttPath);
  show(IDC_CHIP, texts.chip, shown_.chip);
  show(IDC_ELAPSED, texts.elapsed, shown_.elapsed);
  show(IDC_VERSION, texts.version, shown_.version);
  show(IDC_RANGE_LABEL, texts.rangeLabel, shown_.rangeLabel);
  show(IDC_START_LABEL, texts.startLabel, shown_.startLabel);
  show(IDC_END_LABEL, texts.endLabel, shown_.endLabel);
  show(IDC_START_VALUE, texts.startValue, shown_.startValue);
  show(IDC_END_VALUE, texts.endValue, shown_.endValue);
}

void MainWindow::SetStartCaption(const std::string& caption) {
  SetDlgItemTextW(dialog_, IDC_START, Wide(caption).c_str());
}

void MainWindow::SetEnabled(WindowControl control, bool enabled) {
  int id = IDC_START;
  switch (control) {
    case WindowControl::kStart: id = IDC_START; break;
    case WindowControl::kStop: id = IDC_STOP; break;
    case WindowControl::kChoose: id = IDC_CHOOSE; break;
    case WindowControl::kSerial: id = IDC_SERIAL; break;
    case WindowControl::kPortList: id = IDC_PORT_LIST; break;
    case WindowControl::kBaudList: id = IDC_BAUD_LIST; break;
    case WindowControl::kModeList: id = IDC_MODE_LIST; break;
    case WindowControl::kRangeList: id = IDC_RANGE_LIST; break;
  }
  HWND item = Item(id);
  // A control that loses its enabling with the focus hands the focus on.
  if (!enabled && GetFocus() == item) SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(item, enabled ? TRUE : FALSE);
}

void MainWindow::FocusStart() { SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_START)), TRUE); }

void MainWindow::SetEntries(WindowList list, const std::vector<std::string>& entries) {
  HWND combo = Item(IdOf(list));
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (const std::string& e : entries) {
    const std::wstring text = Wide(e);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  typed_[IndexOf(list)] = false;
}

void MainWindow::Select(WindowList list, int index) {
  HWND combo = Item(IdOf(list));
  const int count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  // -1, or an index past the end, leaves the list without a selection.
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index >= 0 && index < count ? index : -1), 0);
  typed_[IndexOf(list)] = false;
}

int MainWindow::Selected(WindowList list) const {
  if (typed_[IndexOf(list)]) return -1;
  return static_cast<int>(SendMessageW(Item(IdOf(list)), CB_GETCURSEL, 0, 0));
}

int MainWindow::EntryCount(WindowList list) const {
  return static_cast<int>(SendMessageW(Item(IdOf(list)), CB_GETCOUNT, 0, 0));
}

std::string MainWindow::ShownText(WindowList list) const { return WindowText(Item(IdOf(list))); }

bool MainWindow::SerialChecked() const { return IsDlgButtonChecked(dialog_, IDC_SERIAL) == BST_CHECKED; }

void MainWindow::SetSerialChecked(bool checked) {
  CheckDlgButton(dialog_, IDC_SERIAL, checked ? BST_CHECKED : BST_UNCHECKED);
}

void MainWindow::ClearGrid() {
  grid_.SetColumns(0);
  grid_.SetRows(0);
}

void MainWindow::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
  win32::ShowMessage(dialog_, text, caption, icon);
}

bool MainWindow::AskYesNo(const std::string& text, const std::string& caption) {
  return win32::AskYesNo(dialog_, text, caption);
}

bool MainWindow::ChooseTable(std::string& path) {
  PartitionTable& table = presenter_->Table();
  table.tablePath = path;
  if (!ShowPartitionTableDialog(dialog_, table, messages_)) return false;
  path = table.tablePath;
  return true;
}

}  // namespace tarnoset::win32
