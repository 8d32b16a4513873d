#include "ptt/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "common/unique_fd.h"
#include "platform/sha1.h"

namespace tarnoset {
namespace {

class ReadFd {
 public:
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for the regular files that are accepted.
  explicit ReadFd(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  int get() const { return fd_.Get(); }

  // Open and a regular file (a FIFO or device could block or never end).
  bool IsRegularFile(struct stat& st) const { return fd_ && fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode); }

 private:
  UniqueFd fd_;
};

constexpr size_t kPiece = 1u << 16;

}  // namespace

bool MeasureImageFile(const std::string& path, uint32_t& length) {
  ReadFd file(path);
  struct stat st {};
  if (!file.IsRegularFile(st)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  length = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  return true;
}

bool DigestImageFile(const std::string& path, std::array<uint8_t, 20>& digest) {
  ReadFd file(path);
  struct stat st {};
  if (!file.IsRegularFile(st)) return false;
  Sha1 sha1;
  if (!sha1.Ok()) return false;
  std::vector<uint8_t> piece(kPiece);
  for (;;) {
    const ssize_t n = read(file.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    sha1.Update(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
  }
  return sha1.Finish(digest);
}

}  // namespace tarnoset
