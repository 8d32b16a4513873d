#pragma once
// A private-profile (INI) file read the way the system's profile reader reads
// it, for the partition table file: section and key names compared without
// regard to ASCII case, blanks around keys and values ignored, an empty value
// reads as missing, at most 254 bytes of a value. The file is GBK on disk; the
// whole file is converted before any line is looked at, since a GBK trail byte
// can be '[' or '\'.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoset {

inline constexpr size_t kProfileValueLimit = 254;       // bytes of a value that are used
inline constexpr uint64_t kProfileFileLimit = 16u << 20;  // larger files read as empty

class ProfileFile {
 public:
  // Reads and indexes the file at `path`. A file that cannot be read, is
  // larger than kProfileFileLimit or is not GBK text reads as having no keys;
  // Error() then says why.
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
  struct Key {
    std::string name;   // UTF-8, blanks removed
    std::string value;  // UTF-8, blanks removed
  };
  struct Section {
    std::string name;  // UTF-8, the text between '[' and the last ']'
    std::vector<Key> keys;
  };
  std::vector<Section> sections_;
  std::string error_;
};

}  // namespace tarnoset
