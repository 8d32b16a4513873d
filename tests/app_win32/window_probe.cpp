// window-probe: what the window shows, for scripts that drive it by clicks.
//   window-probe TITLE        one line per control of the first top-level
//                             window whose title begins with TITLE:
//                             id, centre x and y on the screen, enabled (0/1),
//                             visible (0/1), its text (UTF-8), and the
//                             colour the screen shows 2 pixels inside its
//                             top left corner (RRGGBB), checked (0/1)
// Only the window's own controls: those inside a control (a list box's
// field) are left out.
// Exit status 1 when no such window is open.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
  std::wstring prefix;
  HWND found = nullptr;
};

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  // WM_GETTEXT reaches another process's controls.
  SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
  return text;
}

BOOL CALLBACK FindTop(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  if (TextOf(window).rfind(search->prefix, 0) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

void PrintChild(HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  std::wstring text = TextOf(child);
  for (wchar_t& c : text) {
    if (c == L'\n' || c == L'\r' || c == L'\t') c = L' ';
  }
  HDC screen = GetDC(nullptr);
  const COLORREF corner = GetPixel(screen, r.left + 2, r.top + 2);
  ReleaseDC(nullptr, screen);
  DWORD_PTR checked = 0;
  wchar_t className[32] = {};
  GetClassNameW(child, className, 32);
  if (lstrcmpiW(className, L"Button") == 0) {
    SendMessageTimeoutW(child, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 2000, &checked);
  }
  std::printf("%d\t%ld\t%ld\t%d\t%d\t%s\t%02X%02X%02X\t%d\n", GetDlgCtrlID(child), (r.left + r.right) / 2,
              (r.top + r.bottom) / 2, IsWindowEnabled(child) ? 1 : 0, IsWindowVisible(child) ? 1 : 0,
              Narrow(text).c_str(), GetRValue(corner), GetGValue(corner), GetBValue(corner),
              checked == BST_CHECKED ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window-probe TITLE\n");
    return 2;
  }
  Search search{Widen(argv[1])};
  EnumWindows(&FindTop, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return 1;
  RECT r{};
  GetWindowRect(search.found, &r);
  std::printf("0\t%ld\t%ld\t%d\t1\t%s\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2,
              IsWindowEnabled(search.found) ? 1 : 0, Narrow(TextOf(search.found)).c_str());
  for (HWND child = GetWindow(search.found, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    PrintChild(child);
  }
  return 0;
}
