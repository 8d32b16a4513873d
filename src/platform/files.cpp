/*
 * Converts names between UTF-8 text and std::filesystem paths, and builds the full-length read on
 * single calls of FileReader::Read.
 */
#include "platform/files.h"

namespace tarnoset::platform {

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(PathFromUtf8(path), ec);
  return ec ? path : Utf8FromPath(full);
}

// The same on every system: Read gives what one system call gave.
bool FileReader::ReadExactly(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int64_t r = Read(out + done, n - done);
    // 0 is the end of the file, -1 an error. Either way the bytes read so far stay in `out` and
    // are consumed.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace tarnoset::platform
