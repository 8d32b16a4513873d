#include "common/files.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/path_separators.h"

namespace tarnoset {

std::string ToTextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // "a\nb" becomes "a\r\nb"; a CR already in the text is kept, so CR LF turns into CR CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(platform::kPathSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsRegularFile(const std::string& path, std::string& unreachable) {
  unreachable.clear();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(platform::PathFromUtf8(path), ec);
  if (st.type() == std::filesystem::file_type::regular) return true;
  // A missing file (or a file where a folder should be) is no failure of
  // the look itself.
  if (ec && st.type() != std::filesystem::file_type::not_found) unreachable = ec.message();
  return false;
}

}  // namespace tarnoset
