#include "app_win32/message_boxes.h"

#include <commctrl.h>

#include "app_win32/window_picture.h"

namespace tarnoset::win32 {
namespace {

constexpr UINT_PTR kQuestionSubclass = 0x4E4F;

void NameButtons(HWND box) {
  SetDlgItemTextW(box, IDYES, L"是");
  SetDlgItemTextW(box, IDNO, L"否");
}

// A box with 是 and 否 alone ignores Esc; here Esc answers 否. The buttons
// are named again after the box's own initialisation, which may come after
// its activation (Wine).
LRESULT CALLBACK Question(HWND box, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
    EndDialog(box, IDNO);
    return 0;
  }
  if (message == WM_INITDIALOG) {
    const LRESULT result = DefSubclassProc(box, message, wParam, lParam);
    NameButtons(box);
    return result;
  }
  if (message == WM_NCDESTROY) RemoveWindowSubclass(box, &Question, kQuestionSubclass);
  return DefSubclassProc(box, message, wParam, lParam);
}

// The question is prepared when the box comes up. Boxes come only on the
// window's thread.
HHOOK questionHook = nullptr;

LRESULT CALLBACK PrepareQuestion(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wParam);
    NameButtons(box);
    SetWindowSubclass(box, &Question, kQuestionSubclass, 0);
    HHOOK hook = questionHook;
    questionHook = nullptr;
    const LRESULT next = CallNextHookEx(hook, code, wParam, lParam);
    UnhookWindowsHookEx(hook);
    return next;
  }
  return CallNextHookEx(questionHook, code, wParam, lParam);
}

}  // namespace

void ShowMessage(HWND owner, const std::string& text, const std::string& caption, MessageIcon icon) {
  const std::wstring body = Wide(text);
  const std::wstring title = Wide(caption.empty() ? "Tarnoset" : caption);
  MessageBoxW(owner, body.c_str(), title.c_str(), MB_OK | (icon == MessageIcon::kError ? MB_ICONERROR : 0));
}

bool AskYesNo(HWND owner, const std::string& text, const std::string& caption) {
  const std::wstring body = Wide(text);
  const std::wstring title = Wide(caption);
  questionHook = SetWindowsHookExW(WH_CBT, &PrepareQuestion, nullptr, GetCurrentThreadId());
  const int answer = MessageBoxW(owner, body.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  if (questionHook != nullptr) {
    UnhookWindowsHookEx(questionHook);
    questionHook = nullptr;
  }
  return answer == IDYES;
}

}  // namespace tarnoset::win32
