#pragma once
// The size limit of ReadWholeFile, the same on every system.

#include <cstdint>
#include <string>

namespace tarnoset::platform {

struct ReadLimit {
  const std::string& path;
  uint64_t maxBytes;
  std::string* error;

  // False, with the text in `error`, when `size` bytes are more than allowed.
  bool Allows(uint64_t size) const {
    if (size <= maxBytes) return true;
    if (error) *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
};

}  // namespace tarnoset::platform
