#include "ptt/image_file.h"

#include <vector>

#include "platform/files.h"
#include "platform/sha1.h"

namespace tarnoset {
namespace {

constexpr size_t kPiece = 1u << 16;

}  // namespace

bool MeasureImageFile(const std::string& path, uint32_t& length) {
  // Only a regular file: a FIFO or device could block or never end.
  platform::FileReader file;
  if (!file.Open(path)) return false;
  const uint64_t size = file.Size();
  length = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  return true;
}

bool DigestImageFile(const std::string& path, std::array<uint8_t, 20>& digest) {
  platform::FileReader file;
  if (!file.Open(path)) return false;
  Sha1 sha1;
  if (!sha1.Ok()) return false;
  std::vector<uint8_t> piece(kPiece);
  for (;;) {
    const int64_t n = file.Read(piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) break;
    sha1.Update(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
  }
  return sha1.Finish(digest);
}

}  // namespace tarnoset
