#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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

namespace {

// The temporary name still names the file behind `fd` (a clean-up of
// leftovers may have taken it between its creation and its lock).
bool StillNamed(int fd, const std::string& name) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

void CloseDescriptor(int fd) { ::close(fd); }

FileKind KindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  return S_ISREG(st.st_mode) ? FileKind::kRegular : FileKind::kOther;
}

bool SizeOf(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

bool RemoveIfUnheld(const std::string& folder, const std::string& name) {
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return false;
  const Descriptor file(openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.Get() < 0 || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
    return false;
  // A live writer holds its lock until it closes.
  if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return unlinkat(dir.Get(), name.c_str(), 0) == 0;
}

bool FileReader::Open(const std::string& path) {
  Close();
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for the regular files that are accepted.
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_ = static_cast<uint64_t>(st.st_size);
  native_ = file.Release();
  return true;
}

int64_t FileReader::Read(uint8_t* out, size_t n) {
  if (native_ == kNone) return -1;
  for (;;) {
    const ssize_t r = read(static_cast<int>(native_), out, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void FileReader::Close() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
  native_ = kNone;
  size_ = 0;
}

bool FileWriter::CreateTemporary(const std::string& prefix) {
  Close();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = prefix + "XXXXXX";
    Descriptor file(mkstemp(name.data()));
    if (file.Get() < 0) return false;
    if (flock(file.Get(), LOCK_EX) != 0) {
      unlink(name.c_str());
      continue;
    }
    if (!StillNamed(file.Get(), name)) continue;
    // mkstemp gives 0600; the file is as readable as one made by fopen.
    fchmod(file.Get(), 0644);
    native_ = file.Release();
    path_ = std::move(name);
    return true;
  }
  return false;
}

bool FileWriter::CreateOrEmpty(const std::string& path) {
  Close();
  // Close-on-exec: the file must not leak into the programs a run may start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  native_ = fd;
  path_ = path;
  return true;
}

bool FileWriter::Write(const uint8_t* bytes, size_t n) {
  if (native_ == kNone) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(static_cast<int>(native_), bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool FileWriter::Sync() { return native_ != kNone && fsync(static_cast<int>(native_)) == 0; }

bool FileWriter::Close() {
  if (native_ == kNone) return true;
  const int fd = static_cast<int>(std::exchange(native_, kNone));
  // close() reports a late write error (NFS, a full disk).
  return ::close(fd) == 0;
}

}  // namespace tarnoset::platform
