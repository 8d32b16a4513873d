#pragma once
// IniFile: the line-oriented reader and writer of the settings file and of
// FlashChip.ini, and the profile reader the partition table parser uses.
//
// The line reader matches loosely, and callers rely on it: every comparison
// is case-sensitive, and a line "contains" a name when the name occurs
// anywhere in it. A section is the first line that contains its name (the
// brackets are only a convention); a key line matches when the text before
// its first '=' contains the key. GetInt and GetString differ in where they
// stop: GetInt skips lines with '[' and may find the key in a later section,
// GetString stops at the first such line.
//
// Files are GBK with CR LF line ends on disk, UTF-8 with bare lines here. The
// whole file is converted before lines are matched (a GBK trail byte can be
// '[' or '\').

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/profile_file.h"

namespace tarnoset {

class IniFile {
 public:
  IniFile() = default;
  // Closes the file (a file open for writing is saved).
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // File name := base name + ".ini".
  void SetFileName(const std::string& baseName);
  // Folder := the text given; it should end in '/'.
  void SetFolder(const std::string& folder);
  std::string Path() const { return folder_ + fileName_; }

  // Reads folder + file name whole. False when it does not exist, cannot be
  // read or is larger than 16 MiB (Error() says which). Bytes that are not
  // GBK read as '?' (DecodeGbkText).
  bool OpenRead();
  // The same for GBK file bytes already in memory (a built-in resource).
  bool OpenReadBytes(std::string_view gbk);
  // Starts a new content for folder + file name. Nothing reaches the disk
  // before Close: the old file stays as it was until the new one is complete.
  bool OpenWrite();
  // Ends reading, or writes what was written since OpenWrite: converted to
  // GBK with CR LF, into a temporary file renamed over the old one. False
  // when that fails (the old file is then unchanged) or nothing was open.
  bool Close();
  bool IsOpen() const { return mode_ != Mode::kClosed; }

  // From the start of the file, looks for the first line that contains
  // `section`; true if there is one, leaving the position behind it.
  bool FindSection(const std::string& section);
  // Finds `key` after `section` (see above) and stores its value converted
  // as by atoi. False (value unchanged) when not found.
  bool GetInt(const std::string& section, const std::string& key, int32_t& value);
  // As GetInt, but stops at the first line containing '[' after the section,
  // and stores the value as text.
  bool GetString(const std::string& section, const std::string& key, std::string& value);

  // Each writes one line; false and nothing written unless open for writing.
  bool WriteSection(const std::string& name);
  bool WriteInt(const std::string& key, int32_t value);
  bool WriteString(const std::string& key, const std::string& text);

  // Why the last open or close failed.
  const std::string& Error() const { return error_; }

  // --- Profile reader (partition table file) -----------------------------
  // Uses `path` as the profile file; it is read on the first look-up.
  void SetProfilePath(const std::string& path);
  // Returns the number of bytes (GBK) of the value, 0 when missing; `text`
  // gets the value as UTF-8, "" when missing.
  int32_t ReadProfileString(const std::string& section, const std::string& key, std::string& text);
  // As ReadProfileString, but `gbk` gets the value's bytes as the file holds them.
  int32_t ReadProfileBytes(const std::string& section, const std::string& key, std::string& gbk);
  // Reads the value as an unsigned number in `base` (10 or 16, see
  // TextToUint32) and stores it in any case, 0 when missing. Returns the
  // number of bytes of the value text.
  int32_t ReadProfileNumber(const std::string& section, const std::string& key, uint32_t& number, int base);
  // Why the profile file could not be read ("" when it could).
  const std::string& ProfileError();

 private:
  enum class Mode { kClosed, kRead, kWrite };

  bool TakeText(std::string_view gbk);
  bool FindKey(const std::string& section, const std::string& key, bool stopAtBracket, std::string& value);
  bool Append(const std::string& line);
  const ProfileFile& Profile();

  std::string folder_;
  std::string fileName_;
  Mode mode_ = Mode::kClosed;
  std::vector<std::string> lines_;  // read mode
  size_t position_ = 0;             // next line to read
  std::string written_;             // write mode, UTF-8 with bare LF
  std::string error_;

  std::string profilePath_;
  bool profileLoaded_ = false;
  ProfileFile profile_;
};

}  // namespace tarnoset
