#pragma once
// GBK (code page 936) <-> UTF-8. The files the system reads and writes as text
// are GBK on disk; inside the program strings are UTF-8. Convert at the file
// edge, a whole file at a time.

#include <string>
#include <string_view>

namespace tarnoset {

// Converts GBK bytes to UTF-8. On a byte sequence that is not GBK, returns
// false, leaves `out` empty and describes the first bad offset in `error`.
bool GbkToUtf8(std::string_view gbk, std::string& out, std::string* error = nullptr);

// Converts UTF-8 to GBK. Returns false for invalid UTF-8 or a character GBK
// cannot hold.
bool Utf8ToGbk(std::string_view utf8, std::string& out, std::string* error = nullptr);

// Shows bytes of unknown encoding (a partition name from the handset): GBK
// where they decode, each undecodable byte as "\xNN".
std::string GbkForDisplay(std::string_view bytes);

}  // namespace tarnoset
