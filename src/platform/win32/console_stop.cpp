#include "platform/console_stop.h"

#include <windows.h>

#include <atomic>

namespace tarnoset::platform {
namespace {

// The console's handler runs on a thread of its own; it only sets the event.
std::atomic<HANDLE> g_requested{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (const HANDLE event = g_requested.load()) {
        SetEvent(event);
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

ConsoleStop::ConsoleStop() {
  // Manual reset: seen by every look until Take.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return;
  g_requested.store(event);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    g_requested.store(nullptr);
    CloseHandle(event);
    return;
  }
  native_ = reinterpret_cast<Waitable>(event);
}

ConsoleStop::~ConsoleStop() {
  if (native_ == kNone) return;
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_requested.store(nullptr);
  CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void ConsoleStop::Take() {
  if (native_ != kNone) ResetEvent(reinterpret_cast<HANDLE>(native_));
}

}  // namespace tarnoset::platform
