#include "settings/profile_file.h"

#include "common/gbk.h"
#include "settings/read_file.h"

namespace tarnoset {
namespace {

// The reader's blanks: a Windows-written file may carry CR before LF, and a
// stray Ctrl-Z at its end.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1A'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The system's reader drops one pair of quotes, single or double, around a
// value: BootNand="boot.bin" names boot.bin.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts GBK bytes to `limit` without leaving half of a double-byte character.
std::string CutGbk(std::string gbk, size_t limit) {
  if (gbk.size() <= limit) return gbk;
  size_t end = 0;
  while (end < gbk.size()) {
    const auto lead = static_cast<unsigned char>(gbk[end]);
    const size_t width = (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
    if (end + width > limit) break;
    end += width;
  }
  gbk.resize(end);
  return gbk;
}

}  // namespace

void ProfileFile::Clear() {
  sections_.clear();
  error_.clear();
}

void ProfileFile::Load(const std::string& path) {
  Clear();
  std::string bytes;
  if (!ReadRegularFile(path, bytes, error_, kProfileFileLimit)) return;
  LoadBytes(bytes);
  if (!error_.empty()) error_ = path + ": " + error_;
}

void ProfileFile::LoadBytes(std::string_view gbk) {
  Clear();
  std::string text;
  if (!DecodeGbkText(gbk, text, error_)) return;

  // Keys go to the latest section; lines before the first one, and the
  // lines of a repeated section, belong to none that is searched.
  Keys* current = nullptr;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      // A '[' line without ']' is no header; it names no key we look for either.
      if (close == std::string_view::npos) continue;
      const auto [it, added] = sections_.try_emplace(Fold(line.substr(1, close - 1)));
      current = added ? &it->second : nullptr;
      continue;
    }
    if (current == nullptr) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;  // a key without a value reads as missing
    current->try_emplace(Fold(Trim(line.substr(0, equals))), Unquote(Trim(line.substr(equals + 1))));
  }
}

bool ProfileFile::Find(std::string_view section, std::string_view key, std::string& gbk) const {
  gbk.clear();
  const auto s = sections_.find(Fold(Trim(section)));
  if (s == sections_.end()) return false;
  const auto k = s->second.find(Fold(Trim(key)));
  if (k == s->second.end() || k->second.empty()) return false;
  std::string bytes;
  if (!Utf8ToGbk(k->second, bytes)) return false;  // came from GBK: cannot happen
  gbk = CutGbk(std::move(bytes), kProfileValueLimit);
  return !gbk.empty();
}

}  // namespace tarnoset
