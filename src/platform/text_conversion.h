#pragma once
// Conversion of a whole text between GBK (code page 936, Microsoft's GBK,
// which also maps 0x80 to the euro sign) and UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnoset::platform {

// Each returns npos when the whole input was converted into `out`, else the
// offset of the first input byte that could not be (a byte sequence that is
// no text of the source encoding, or a character the target cannot hold);
// `out` is then left empty.
inline constexpr size_t kConverted = std::string_view::npos;
size_t ConvertGbkToUtf8(std::string_view gbk, std::string& out);
size_t ConvertUtf8ToGbk(std::string_view utf8, std::string& out);

}  // namespace tarnoset::platform
