#include "app_win32/window_picture.h"

#include "platform/win32/wide.h"

namespace tarnoset::win32 {

std::wstring Wide(const std::string& utf8) { return platform::win32::Widen(utf8); }

std::string Utf8(const std::wstring& wide) { return platform::win32::Narrow(wide); }

void WindowPicture::ShowMessageBox(const std::string& text, const std::string& caption) {
  const std::wstring box = Wide(text);
  const std::wstring title = Wide(caption.empty() ? "Tarnoset" : caption);
  MessageBoxW(t_.owner ? t_.owner() : nullptr, box.c_str(), title.c_str(), MB_OK);
}

}  // namespace tarnoset::win32
