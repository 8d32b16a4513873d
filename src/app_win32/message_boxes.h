#pragma once
// The window's message boxes and its 是/否 question, as MessageBoxW over
// `owner`; each returns once the box was closed. Texts are UTF-8.

#include <windows.h>

#include <string>

#include "settings/message_sink.h"

namespace tarnoset::win32 {

// An OK box; an empty caption is the program's name.
void ShowMessage(HWND owner, const std::string& text, const std::string& caption, MessageIcon icon);
// The buttons 是 and 否, whatever the system's language; 否 is the default
// and Esc's answer. True for 是.
bool AskYesNo(HWND owner, const std::string& text, const std::string& caption);

}  // namespace tarnoset::win32
