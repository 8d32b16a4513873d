#include "app_win32/main_dialog_view.h"

#include <commctrl.h>

#include "app_win32/control_ids.h"
#include "app_win32/dialog_look.h"
#include "app_win32/window_picture.h"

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

int ListIndex(int id) {
  switch (id) {
    case IDC_PORT_LIST: return static_cast<int>(WindowList::kPort);
    case IDC_BAUD_LIST: return static_cast<int>(WindowList::kBaud);
    case IDC_MODE_LIST: return static_cast<int>(WindowList::kMode);
    case IDC_RANGE_LIST: return static_cast<int>(WindowList::kRange);
    default: return -1;
  }
}

}  // namespace

MainDialogView::~MainDialogView() {
  thread_.Unbind();
  bar_.Detach();
  if (dialog_ != nullptr && IsWindow(dialog_)) DestroyWindow(dialog_);
}

bool MainDialogView::CreateDialogWindow() {
  dialog_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, &MainDialogView::Proc,
                               reinterpret_cast<LPARAM>(this));
  if (dialog_ == nullptr) return false;
  thread_.Bind(dialog_);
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
  return true;
}

int MainDialogView::RunMessageLoop() {
  ShowWindow(dialog_, SW_SHOW);
  SetForegroundWindow(dialog_);
  MSG msg;
  while (!quit_ && GetMessageW(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
  return 0;
}

void MainDialogView::Dispatch(MSG& msg) {
  if (msg.message == WM_QUIT) {
    quit_ = true;
    return;
  }
  const bool ours = dialog_ != nullptr && (msg.hwnd == dialog_ || IsChild(dialog_, msg.hwnd));
  if (ours && msg.message == WM_KEYDOWN && onKey) {
    if (onKey(KeyOf(msg.wParam), GetKeyState(VK_CONTROL) < 0)) return;
  }
  if (ours && IsDialogMessageW(dialog_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void MainDialogView::PumpEvents() {
  // A quit is kept for the window's loop; the waits inside it go on
  // dispatching (a run's end must still reach the window).
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) Dispatch(msg);
}

void MainDialogView::PumpUntil(const std::function<bool()>& done) {
  while (!done()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpTickMs, QS_ALLINPUT);
    PumpEvents();
  }
}

INT_PTR CALLBACK MainDialogView::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    return TRUE;
  }
  auto* self = reinterpret_cast<MainDialogView*>(GetWindowLongPtrW(dialog, DWLP_USER));
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR MainDialogView::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: Command(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (!grid_.OnNotify(reinterpret_cast<const NMHDR*>(lParam), &result)) return FALSE;
      SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, result);
      return TRUE;
    }
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == IDM_ABOUT) {
        if (onAbout) onAbout();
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

void MainDialogView::Command(int id, int code) {
  const int list = ListIndex(id);
  if (list >= 0) {
    // Typing leaves the list without a selected entry; choosing one ends it.
    if (code == CBN_EDITCHANGE) typed_[list] = true;
    if (code == CBN_SELCHANGE) typed_[list] = false;
  }
  if (onCommand) onCommand(id, code);
}

// --- Drawing the presenter -----------------------------------------------------

int MainDialogView::ControlId(WindowControl control) {
  switch (control) {
    case WindowControl::kStart: return IDC_START;
    case WindowControl::kStop: return IDC_STOP;
    case WindowControl::kChoose: return IDC_CHOOSE;
    case WindowControl::kSerial: return IDC_SERIAL;
    case WindowControl::kPortList: return IDC_PORT_LIST;
    case WindowControl::kBaudList: return IDC_BAUD_LIST;
    case WindowControl::kModeList: return IDC_MODE_LIST;
    case WindowControl::kRangeList: break;
  }
  return IDC_RANGE_LIST;
}

int MainDialogView::ListId(WindowList list) {
  switch (list) {
    case WindowList::kPort: return IDC_PORT_LIST;
    case WindowList::kBaud: return IDC_BAUD_LIST;
    case WindowList::kMode: return IDC_MODE_LIST;
    case WindowList::kRange: break;
  }
  return IDC_RANGE_LIST;
}

void MainDialogView::SetTitle(const std::string& title) { SetWindowTextW(dialog_, Wide(title).c_str()); }

void MainDialogView::ShowTexts(const WindowTexts& texts) {
  // The first time every field is set: the template's own texts go.
  const auto show = [this](int id, const std::string& text, std::string& shown) {
    if (shownOnce_ && text == shown) return;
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
  shownOnce_ = true;
}

void MainDialogView::SetStartCaption(const std::string& caption) {
  SetDlgItemTextW(dialog_, IDC_START, Wide(caption).c_str());
}

void MainDialogView::SetEnabled(WindowControl control, bool enabled) {
  HWND item = Item(ControlId(control));
  // A control that loses its enabling with the focus hands the focus on.
  if (!enabled && GetFocus() == item) SendMessageW(dialog_, WM_NEXTDLGCTL, 0, FALSE);
  EnableWindow(item, enabled ? TRUE : FALSE);
}

void MainDialogView::FocusStart() {
  SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_START)), TRUE);
}

void MainDialogView::SetEntries(WindowList list, const std::vector<std::string>& entries) {
  HWND combo = Item(ListId(list));
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (const std::string& e : entries) {
    const std::wstring text = Wide(e);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  typed_[static_cast<int>(list)] = false;
}

void MainDialogView::Select(WindowList list, int index) {
  HWND combo = Item(ListId(list));
  const int count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
  // -1, or an index past the end, leaves the list without a selection.
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index >= 0 && index < count ? index : -1), 0);
  typed_[static_cast<int>(list)] = false;
}

int MainDialogView::Selected(WindowList list) const {
  if (typed_[static_cast<int>(list)]) return -1;
  return static_cast<int>(SendMessageW(Item(ListId(list)), CB_GETCURSEL, 0, 0));
}

int MainDialogView::EntryCount(WindowList list) const {
  return static_cast<int>(SendMessageW(Item(ListId(list)), CB_GETCOUNT, 0, 0));
}

std::string MainDialogView::ShownText(WindowList list) const { return WindowText(Item(ListId(list))); }

bool MainDialogView::SerialChecked() const { return IsDlgButtonChecked(dialog_, IDC_SERIAL) == BST_CHECKED; }

void MainDialogView::SetSerialChecked(bool checked) {
  CheckDlgButton(dialog_, IDC_SERIAL, checked ? BST_CHECKED : BST_UNCHECKED);
}

void MainDialogView::ClearGrid() {
  grid_.SetColumns(0);
  grid_.SetRows(0);
}

}  // namespace tarnoset::win32
