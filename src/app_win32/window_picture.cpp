#include "app_win32/window_picture.h"

#include "app_win32/message_boxes.h"
#include "platform/win32/wide.h"

namespace tarnoset::win32 {

std::wstring Wide(const std::string& utf8) { return platform::win32::Widen(utf8); }

std::string Utf8(const std::wstring& wide) { return platform::win32::Narrow(wide); }

void WindowPicture::ShowMessageBox(const std::string& text, const std::string& caption) {
  ShowMessage(t_.owner ? t_.owner() : nullptr, text, caption, MessageIcon::kNone);
}

}  // namespace tarnoset::win32
