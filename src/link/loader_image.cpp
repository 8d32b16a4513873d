#include "link/loader_image.h"

#include <filesystem>
#include <span>
#include <string>

#include "common/files.h"
#include "common/resource.h"
#include "platform/files.h"

namespace tarnoset {
namespace {

// The handset's RAM is small; a larger override file is not a loader.
constexpr uint64_t kMaxImageBytes = 16u << 20;

}  // namespace

int32_t LoadRamLoaderImage(int id, std::vector<uint8_t>& image, const std::string& folder) {
  image.clear();
  if (!folder.empty()) {
    const std::string override = folder + "RAMLOADER_" + std::to_string(id) + ".bin";
    std::string bytes;
    std::string error;
    if (ReadWholeFile(override, bytes, &error, kMaxImageBytes)) {
      if (bytes.empty()) return 1002;
      if (bytes.size() % 4 != 0) return 1003;
      image.assign(bytes.begin(), bytes.end());
      return 0;
    }
    std::error_code ec;
    if (std::filesystem::exists(platform::PathFromUtf8(override), ec))
      return 1003;  // there, but unreadable or too large
  }
  bool found = false;
  const std::span<const uint8_t> builtIn = FindResource("RAMLOADER", id, &found);
  if (!found) return 1001;
  if (builtIn.empty()) return 1002;
  image.assign(builtIn.begin(), builtIn.end());
  return 0;
}

}  // namespace tarnoset
