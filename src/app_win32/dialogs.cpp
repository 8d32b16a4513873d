#include "app_win32/dialogs.h"

#include <commdlg.h>

#include "app_win32/control_ids.h"
#include "app_win32/dialog_look.h"
#include "app_win32/message_boxes.h"
#include "app_win32/window_picture.h"
#include "ptt/partition_parser.h"
#include "ptt/table_text.h"

namespace tarnoset::win32 {
namespace {

constexpr UINT kPortSearchStartMs = 20;
constexpr int kPortSearchCount = 16;
constexpr DWORD kPortSearchStepMs = 10;
constexpr int kHighestComPort = 127;

INT_PTR Modal(HWND owner, int templateId, DLGPROC proc, LPARAM param = 0) {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), owner, proc, param);
}

std::string ItemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
  return Utf8(text);
}

void SetItemText(HWND dialog, int id, const std::string& text) { SetDlgItemTextW(dialog, id, Wide(text).c_str()); }

// --- Small dialogs -----------------------------------------------------------

INT_PTR CALLBACK OkCancelProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (const INT_PTR brush = DialogColor(message, wParam)) return brush;
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK PortSearchProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (const INT_PTR brush = DialogColor(message, wParam)) return brush;
  switch (message) {
    case WM_INITDIALOG: SetTimer(dialog, 1, kPortSearchStartMs, nullptr); return TRUE;
    case WM_TIMER:
      KillTimer(dialog, wParam);
      for (int n = 1; n <= kPortSearchCount; ++n) {
        SetDlgItemInt(dialog, IDC_SEARCH_COUNT, static_cast<UINT>(n), FALSE);
        UpdateWindow(GetDlgItem(dialog, IDC_SEARCH_COUNT));
        Sleep(kPortSearchStepMs);
      }
      EndDialog(dialog, IDOK);
      return TRUE;
    default: return FALSE;
  }
}

struct RangeFields {
  uint32_t start = 0;
  uint32_t end = 0;
};

INT_PTR CALLBACK RangeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (const INT_PTR brush = DialogColor(message, wParam)) return brush;
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    CheckRadioButton(dialog, IDC_RANGE_ADDRESS, IDC_RANGE_BLOCK, IDC_RANGE_ADDRESS);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  auto* fields = reinterpret_cast<RangeFields*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (LOWORD(wParam) == IDOK) {
    fields->start = ParseHexAddress(ItemText(dialog, IDC_RANGE_START));
    fields->end = ParseHexAddress(ItemText(dialog, IDC_RANGE_END));
    if (fields->end < fields->start) {
      ShowMessage(dialog, "输入参数错误，结束地址小于开始地址！", "错误", MessageIcon::kError);
      return TRUE;  // stays open with the values as typed
    }
    EndDialog(dialog, IDOK);
    return TRUE;
  }
  if (LOWORD(wParam) == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

// --- The partition table dialog ----------------------------------------------

struct TableDialog {
  PartitionTable& table;
  MessageSink& messages;
  HFONT fixedFont = nullptr;
};

void Parse(TableDialog& d, bool emptyOnFailure) {
  const std::string path = d.table.tablePath;
  const int32_t result = LoadPartitionTable(d.table, path, d.messages);
  d.table.tablePath = path;
  if (result == kPttOk) {
    d.table.displayText = BuildTableText(d.table);
  } else if (emptyOnFailure) {
    d.table.displayText.clear();
  }
}

void ShowFields(HWND dialog, const TableDialog& d) {
  SetItemText(dialog, IDC_TABLE_PATH, d.table.tablePath);
  SetItemText(dialog, IDC_TABLE_TEXT, d.table.displayText);
}

void ChooseFile(HWND dialog, TableDialog& d) {
  wchar_t file[MAX_PATH] = {};
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof(chooser);
  chooser.hwndOwner = dialog;
  chooser.lpstrFilter = L"Partition Table Files (*.ptt)\0*.ptt\0All Files (*.*)\0*.*\0\0";
  chooser.nFilterIndex = 1;
  chooser.lpstrFile = file;
  chooser.nMaxFile = MAX_PATH;
  chooser.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
  if (!GetOpenFileNameW(&chooser)) return;
  d.table.tablePath = Utf8(file);
  Parse(d, false);
  ShowFields(dialog, d);
}

INT_PTR CALLBACK TableProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // The table text is a read-only edit: it keeps the system's colours.
  if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == GetDlgItem(dialog, IDC_TABLE_TEXT))
    return FALSE;
  if (const INT_PTR brush = DialogColor(message, wParam)) return brush;
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* d = reinterpret_cast<TableDialog*>(lParam);
    // The table text lines its values up: a fixed-width font.
    d->fixedFont = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, L"Courier New");
    SendDlgItemMessageW(dialog, IDC_TABLE_TEXT, WM_SETFONT, reinterpret_cast<WPARAM>(d->fixedFont), FALSE);
    if (!d->table.tablePath.empty()) Parse(*d, true);
    ShowFields(dialog, *d);
    return TRUE;
  }
  auto* d = reinterpret_cast<TableDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (message == WM_DESTROY && d != nullptr && d->fixedFont != nullptr) {
    DeleteObject(d->fixedFont);
    d->fixedFont = nullptr;
    return FALSE;
  }
  if (message != WM_COMMAND || d == nullptr) return FALSE;
  switch (LOWORD(wParam)) {
    case IDC_TABLE_BROWSE: ChooseFile(dialog, *d); return TRUE;
    case IDOK:
    case IDCANCEL: EndDialog(dialog, LOWORD(wParam)); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void ShowAboutDialog(HWND owner) { Modal(owner, IDD_ABOUT, &OkCancelProc); }

bool ShowEraseWarning(HWND owner) { return Modal(owner, IDD_ERASE_WARNING, &OkCancelProc) == IDOK; }

void ShowPortSearchWait(HWND owner) { Modal(owner, IDD_PORT_SEARCH, &PortSearchProc); }

bool ShowRangeDialog(HWND owner, uint32_t& start, uint32_t& end) {
  RangeFields fields{start, end};
  if (Modal(owner, IDD_RANGE, &RangeProc, reinterpret_cast<LPARAM>(&fields)) != IDOK) return false;
  start = fields.start;
  end = fields.end;
  return true;
}

bool ShowPartitionTableDialog(HWND owner, PartitionTable& table, MessageSink& messages) {
  TableDialog d{table, messages};
  return Modal(owner, IDD_PARTITION_TABLE, &TableProc, reinterpret_cast<LPARAM>(&d)) == IDOK;
}

std::vector<std::string> ComPortsThatOpen() {
  std::vector<std::string> ports;
  for (int n = 1; n <= kHighestComPort; ++n) {
    const std::wstring device = L"\\\\.\\COM" + std::to_wstring(n);
    HANDLE port = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) continue;
    CloseHandle(port);
    ports.push_back("COM" + std::to_string(n));
  }
  return ports;
}

}  // namespace tarnoset::win32
