#pragma once
// Small partition table files for tests: sections of key lines, written as
// GBK with CR LF the way the Windows tools write them.

#include <string>
#include <utility>
#include <vector>

#include "common/gbk.h"

namespace tarnoset::test {

using Keys = std::vector<std::pair<std::string, std::string>>;

inline std::string PttSection(const std::string& name, const Keys& keys) {
  std::string text = "[" + name + "]\r\n";
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text;
}

inline std::string ConfigSection(const std::string& count, const std::string& bootNand = "boot.bin") {
  return PttSection("partition_table_config_start", {{"number_of_partition", count}, {"BootNand", bootNand}});
}

// A partition with every required key; `extra` adds or overrides keys.
inline Keys PartitionKeys(const std::string& id, const std::string& name, const std::string& path,
                          const std::string& size, const std::string& offset, const Keys& extra = {}) {
  Keys keys = {{"partition_id", id},     {"partition_name", name},     {"partition_path", path},
               {"partition_size", size}, {"partition_offset", offset}, {"partition_protected", "0"}};
  for (const auto& [key, value] : extra) {
    bool replaced = false;
    for (auto& k : keys) {
      if (k.first == key) {
        k.second = value;
        replaced = true;
      }
    }
    if (!replaced) keys.emplace_back(key, value);
  }
  return keys;
}

inline Keys Without(Keys keys, const std::string& key) {
  std::erase_if(keys, [&](const auto& k) { return k.first == key; });
  return keys;
}

inline std::string ToGbk(const std::string& utf8) {
  std::string gbk;
  Utf8ToGbk(utf8, gbk);
  return gbk;
}

}  // namespace tarnoset::test
