#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/read_limit.h"

namespace tarnoset::platform {
namespace {

void SetError(std::string* error, const char* what, const std::string& path) {
  if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::string* error, uint64_t maxBytes) {
  out.clear();
  const ReadLimit limit{path, maxBytes, error};
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.Get();
  if (fd < 0) {
    SetError(error, "cannot open", path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!limit.Allows(static_cast<uint64_t>(st.st_size))) return false;
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetError(error, "cannot read", path);
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (!limit.Allows(out.size())) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  std::string name = path + ".tmp-XXXXXX";
  Descriptor file(mkstemp(name.data()));
  const int fd = file.Get();
  if (fd < 0) {
    SetError(error, "cannot create", name);
    return false;
  }
  // Held while the file is written: a clean-up of a killed run's leftovers
  // removes only temporary files that nobody holds.
  flock(fd, LOCK_EX);
  // Keep the old file's permissions where there is one.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0)
    fchmod(fd, st.st_mode & 07777);
  else
    fchmod(fd, 0644);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetError(error, "cannot write", name);
      unlink(name.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close() reports a late write error (NFS, a full disk): take it over.
  if (fsync(fd) != 0 || close(file.Release()) != 0) {
    SetError(error, "cannot write", name);
    unlink(name.c_str());
    return false;
  }
  if (rename(name.c_str(), path.c_str()) != 0) {
    SetError(error, "cannot replace", path);
    unlink(name.c_str());
    return false;
  }
  return true;
}

}  // namespace tarnoset::platform
