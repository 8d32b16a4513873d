#pragma once
// Which USB backend the window's USB link takes. Apart from the window's
// files: the driver model's names clash with the macros of <windows.h>.

#include <string>

namespace tarnoset::win32 {

// This machine's own USB.
std::string WindowUsbBackend();

}  // namespace tarnoset::win32
