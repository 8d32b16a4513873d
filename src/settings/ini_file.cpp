/*
 * Reads a whole text into lines and searches them with one shared position, or gathers new lines
 * in memory until Close writes them out. The mode decides which calls work: look-ups need an open
 * for reading, the write methods an open for writing, and either open closes what was open before.
 * Each look-up starts again from the first line, so their order does not matter. The profile
 * reader keeps its own path and content and works whatever the mode is.
 */
#include "settings/ini_file.h"

#include "common/files.h"
#include "common/format.h"
#include "common/gbk.h"
#include "settings/read_file.h"
#include "settings/text_numbers.h"

namespace tarnoset {
namespace {

// Settings and chip files are a few lines; anything this large is not one.
constexpr uint64_t kIniFileLimit = 16u << 20;

// Only spaces: a tab around a value is part of it.
std::string TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// The outcome of this save is lost; a caller that must know whether the file was written calls
// Close itself.
IniFile::~IniFile() { Close(); }

void IniFile::SetFileName(const std::string& baseName) { fileName_ = baseName + ".ini"; }

void IniFile::SetFolder(const std::string& folder) { folder_ = folder; }

bool IniFile::OpenRead() {
  // Content pending from OpenWrite is saved here first; error_ is cleared after it and then speaks
  // of this open alone.
  Close();
  error_.clear();
  std::string bytes;
  if (!ReadRegularFile(Path(), bytes, error_, kIniFileLimit)) return false;
  if (!TakeText(bytes)) {
    // TakeText also serves bytes without a file, so the path is put before its reason here.
    error_ = Path() + ": " + error_;
    return false;
  }
  return true;
}

bool IniFile::OpenReadBytes(std::string_view gbk) {
  Close();
  error_.clear();
  return TakeText(gbk);
}

// A line end at the very end adds no empty line: "a\r\nb\n" gives "a" and "b". The mode changes
// last, so text that fails to decode leaves the object closed.
bool IniFile::TakeText(std::string_view gbk) {
  std::string text;
  if (!DecodeGbkText(gbk, text, error_)) return false;
  lines_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Text mode turns CR LF into LF; a CR alone stays in the line.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    start = end + 1;
  }
  position_ = 0;
  mode_ = Mode::kRead;
  return true;
}

bool IniFile::OpenWrite() {
  Close();
  error_.clear();
  // Empty only while SetFileName has not been called, since even an empty base name gives ".ini".
  if (fileName_.empty()) {
    error_ = "no file name";
    return false;
  }
  written_.clear();
  mode_ = Mode::kWrite;
  return true;
}

bool IniFile::Close() {
  const Mode mode = mode_;
  // Set before the writing, so a save that fails is not tried again by the destructor.
  mode_ = Mode::kClosed;
  lines_.clear();
  position_ = 0;
  if (mode != Mode::kWrite) return mode == Mode::kRead;
  std::string gbk;
  if (!Utf8ToGbk(written_, gbk, &error_)) {
    error_ = Path() + ": " + error_;
    return false;
  }
  written_.clear();
  // The path is put together now, not in OpenWrite: a changed name or folder in between changes
  // where the content goes.
  return WriteFileAtomically(Path(), ToTextMode(gbk), &error_);
}

bool IniFile::FindSection(const std::string& section) {
  if (mode_ != Mode::kRead) return false;
  position_ = 0;
  while (position_ < lines_.size()) {
    // The position moves on before the test, so it ends behind the match. Looking for "Chip1" also
    // stops at "[Chip10]" if that comes first.
    if (lines_[position_++].find(section) != std::string::npos) return true;
  }
  return false;
}

bool IniFile::FindKey(const std::string& section, const std::string& key, bool stopAtBracket, std::string& value) {
  if (mode_ != Mode::kRead || !FindSection(section)) return false;
  while (position_ < lines_.size()) {
    const std::string& line = lines_[position_++];
    // A '[' anywhere counts, even in a value: "name=a[1]" is never taken as a key line.
    if (line.find('[') != std::string::npos) {
      if (stopAtBracket) return false;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    // Only the text before the first '=' is searched, so "ID" matches "ChipID=5" but not
    // "Name=ID". A later '=' belongs to the value: "a=b=c" gives "b=c".
    if (std::string_view(line).substr(0, equals).find(key) == std::string_view::npos) continue;
    value = TrimSpaces(std::string_view(line).substr(equals + 1));
    return true;
  }
  return false;
}

bool IniFile::GetInt(const std::string& section, const std::string& key, int32_t& value) {
  std::string text;
  if (!FindKey(section, key, false, text)) return false;
  value = DecimalToInt32(text);
  return true;
}

bool IniFile::GetString(const std::string& section, const std::string& key, std::string& value) {
  return FindKey(section, key, true, value);
}

bool IniFile::Append(const std::string& line) {
  if (mode_ != Mode::kWrite) return false;
  written_ += line;
  written_ += '\n';
  return true;
}

bool IniFile::WriteSection(const std::string& name) { return Append("[" + name + "]"); }

bool IniFile::WriteInt(const std::string& key, int32_t value) { return Append(Format("%s=%d", key.c_str(), value)); }

bool IniFile::WriteString(const std::string& key, const std::string& text) { return Append(key + "=" + text); }

// Forgets the loaded content even when the path is the same, which is how to have a changed file
// read again.
void IniFile::SetProfilePath(const std::string& path) {
  profilePath_ = path;
  profileLoaded_ = false;
  profile_.Clear();
}

const ProfileFile& IniFile::Profile() {
  if (!profileLoaded_) {
    profile_.Load(profilePath_);
    // Set whether or not the load worked, so an unreadable file is not tried again at each
    // look-up.
    profileLoaded_ = true;
  }
  return profile_;
}

// Loads the file if no look-up has done so yet, so it can be asked first.
const std::string& IniFile::ProfileError() { return Profile().Error(); }

int32_t IniFile::ReadProfileBytes(const std::string& section, const std::string& key, std::string& gbk) {
  Profile().Find(section, key, gbk);
  return static_cast<int32_t>(gbk.size());
}

int32_t IniFile::ReadProfileString(const std::string& section, const std::string& key, std::string& text) {
  std::string gbk;
  text.clear();
  const int32_t n = ReadProfileBytes(section, key, gbk);
  // The count stays that of the GBK bytes, so it can differ from the length of `text`, and is
  // above 0 with an empty `text` when the conversion fails.
  if (n > 0 && !GbkToUtf8(gbk, text)) text.clear();
  return n;
}

int32_t IniFile::ReadProfileNumber(const std::string& section, const std::string& key, uint32_t& number, int base) {
  std::string gbk;
  const int32_t n = ReadProfileBytes(section, key, gbk);
  // The count tells a stored zero from a missing key: "0" returns 1, a missing key returns 0, and
  // both set `number` to 0.
  number = n > 0 ? TextToUint32(gbk, base) : 0;
  return n;
}

}  // namespace tarnoset
