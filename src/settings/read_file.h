#pragma once
// Reading a whole settings or table file: only regular files, so that a
// name that points at a FIFO or a device cannot block or run forever.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoset {

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, uint64_t maxBytes);

// The text of a GBK file as UTF-8, the whole file at once. A byte that starts
// no GBK character (a stray byte, a lead byte without its trail, text in some
// other code page) reads as '?' and the rest of the file is read as usual:
// the Windows readers of these files take such bytes in their stride, and one
// odd byte in a comment must not cost the whole file. The byte after a bad
// lead byte is read afresh, so a line end or '=' behind it keeps its meaning.
// False only when no GBK converter is available.
bool DecodeGbkText(std::string_view gbk, std::string& utf8, std::string& error);

}  // namespace tarnoset
