#include "platform/text_conversion.h"

#include <windows.h>

namespace tarnoset::platform {
namespace {

constexpr UINT kGbk = 936;

// Both directions go through UTF-16. False when a byte sequence is not text
// of the source code page or a character has no form in the target one.
bool ToWide(UINT codePage, std::string_view in, std::wstring& wide) {
  wide.clear();
  if (in.empty()) return true;
  const int size = static_cast<int>(in.size());
  const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), size, wide.data(), n) == n;
}

bool FromWide(UINT codePage, const std::wstring& wide, std::string& out) {
  out.clear();
  if (wide.empty()) return true;
  const int size = static_cast<int>(wide.size());
  // UTF-8 refuses lone surrogates itself; GBK would put '?' for what it
  // cannot hold, which is a failure here, not a silent change of the text.
  const bool utf8 = codePage == CP_UTF8;
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = utf8 ? nullptr : &usedDefault;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr, usedDefaultOut);
  if (n <= 0 || usedDefault) return false;
  out.resize(static_cast<size_t>(n));
  if (WideCharToMultiByte(codePage, flags, wide.data(), size, out.data(), n, nullptr, usedDefaultOut) != n)
    return false;
  return !usedDefault;
}

bool ConvertWhole(UINT from, UINT to, std::string_view in, std::string& out) {
  std::wstring wide;
  return ToWide(from, in, wide) && FromWide(to, wide, out);
}

// The length of the character that starts at `at`, by its first byte.
size_t CharacterLength(UINT codePage, std::string_view in, size_t at) {
  const auto c = static_cast<unsigned char>(in[at]);
  size_t len = 1;
  if (codePage == kGbk) {
    if (c >= 0x81 && c <= 0xFE) len = 2;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else if (c >= 0xE0) {
    len = 3;
  } else if (c >= 0xC2) {
    len = 2;
  }
  return at + len <= in.size() ? len : in.size() - at;
}

size_t Convert(UINT from, UINT to, std::string_view in, std::string& out) {
  if (ConvertWhole(from, to, in, out)) return kConverted;
  out.clear();
  // Only on failure: find the first character that does not convert.
  std::string piece;
  size_t at = 0;
  while (at < in.size()) {
    const size_t len = CharacterLength(from, in, at);
    if (!ConvertWhole(from, to, in.substr(at, len), piece)) return at;
    at += len;
  }
  return in.size();
}

}  // namespace

size_t ConvertGbkToUtf8(std::string_view gbk, std::string& out) { return Convert(kGbk, CP_UTF8, gbk, out); }

size_t ConvertUtf8ToGbk(std::string_view utf8, std::string& out) { return Convert(CP_UTF8, kGbk, utf8, out); }

}  // namespace tarnoset::platform
