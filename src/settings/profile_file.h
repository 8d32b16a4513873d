#pragma once
// A private-profile (INI) file read the way the system's profile reader reads
// it, for the partition table file: section and key names compared without
// regard to ASCII case, blanks around keys and values ignored, one pair of
// quotes around a value dropped, an empty value reads as missing, at most 254
// bytes of a value. The file is GBK on disk; the whole file is converted
// before any line is looked at, since a GBK trail byte can be '[' or '\'.
// Bytes that are not GBK read as '?' (see DecodeGbkText).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnoset {

inline constexpr size_t kProfileValueLimit = 254;         // bytes of a value that are used
inline constexpr uint64_t kProfileFileLimit = 16u << 20;  // larger files read as empty

class ProfileFile {
 public:
  // Reads and indexes the file at `path`. A file that cannot be read or is
  // larger than kProfileFileLimit reads as having no keys; Error() then says
  // why.
  void Load(const std::string& path);
  // The same from bytes already in memory.
  void LoadBytes(std::string_view gbk);
  void Clear();

  // The value of `key` in the first section named `section`, as GBK bytes cut
  // to at most kProfileValueLimit bytes (never inside a double-byte
  // character). Returns false when the key is absent or its value empty.
  bool Find(std::string_view section, std::string_view key, std::string& gbk) const;

  // Why Load found no keys ("" when the file was read).
  const std::string& Error() const { return error_; }

 private:
  // Names folded to lower case (ASCII). Only the first section of a name is
  // kept, and in it the first line of each key: later ones are never found.
  using Keys = std::unordered_map<std::string, std::string>;  // name -> value (UTF-8, trimmed)
  std::unordered_map<std::string, Keys> sections_;
  std::string error_;
};

}  // namespace tarnoset
