#include "platform/console.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/win32/wide.h"

namespace tarnoset::platform {

bool IsTerminal(StandardStream stream) {
  const DWORD which = stream == StandardStream::kInput    ? STD_INPUT_HANDLE
                      : stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                          : STD_ERROR_HANDLE;
  // A console answers GetConsoleMode; the null device, which _isatty calls
  // a character device too, does not.
  DWORD mode = 0;
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  }
  std::vector<std::string> words;
  for (int i = 1; i < count; ++i) words.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return words;
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0) {
      SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::string UserInterfaceLocale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const LCID language = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (LCIDToLocaleName(language, name, LOCALE_NAME_MAX_LENGTH, 0) == 0) return "";
  return win32::Narrow(name);
}

LineRead ReadTerminalLine(Waitable stop, size_t limit, std::string& line) {
  line.clear();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // ReadConsoleW echoes and edits the line as the console does, and takes
  // wide characters whatever the code page; it cannot wait for anything
  // else. On a stop a watcher types Enter into the console's input, which
  // ends the read.
  win32::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> stopped{false};
  std::thread watcher;
  if (stop != kNoWaitable && done.Valid()) {
    watcher = std::thread([&] {
      HANDLE handles[2] = {done.Get(), reinterpret_cast<HANDLE>(stop)};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      stopped = true;
      INPUT_RECORD enter[2] = {};
      for (int i = 0; i < 2; ++i) {
        enter[i].EventType = KEY_EVENT;
        enter[i].Event.KeyEvent.bKeyDown = i == 0;
        enter[i].Event.KeyEvent.wRepeatCount = 1;
        enter[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        enter[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
      }
      DWORD written = 0;
      WriteConsoleInputW(in, enter, 2, &written);
    });
  }
  std::wstring typed;
  bool ended = false;
  for (;;) {
    wchar_t buffer[128];
    DWORD n = 0;
    if (ReadConsoleW(in, buffer, 128, &n, nullptr) == 0 || n == 0) {
      ended = true;
      break;
    }
    typed.append(buffer, n);
    if (typed.find(L'\n') != std::wstring::npos || stopped) break;
  }
  if (done.Valid()) SetEvent(done.Get());
  if (watcher.joinable()) watcher.join();
  if (stopped) return LineRead::kStopped;
  if (const size_t end = typed.find_first_of(L"\r\n"); end != std::wstring::npos) typed.resize(end);
  if (ended && typed.empty()) return LineRead::kEnded;
  line = win32::Narrow(typed);
  if (line.size() > limit) line.resize(limit);
  return LineRead::kLine;
}

}  // namespace tarnoset::platform
