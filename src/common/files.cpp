#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/format.h"
#include "common/unique_fd.h"

namespace tarnoset {
namespace {

void SetError(std::string* error, const char* what, const std::string& path) {
  if (error) *error = Format("%s %s: %s", what, path.c_str(), std::strerror(errno));
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::string* error, uint64_t maxBytes) {
  out.clear();
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.Get();
  if (fd < 0) {
    SetError(error, "cannot open", path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
      if (error)
        *error = Format("%s is larger than %llu bytes", path.c_str(), static_cast<unsigned long long>(maxBytes));
      return false;
    }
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
    if (out.size() > maxBytes) {
      out.clear();
      if (error)
        *error = Format("%s is larger than %llu bytes", path.c_str(), static_cast<unsigned long long>(maxBytes));
      return false;
    }
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  const std::string temp = path + ".tmp-XXXXXX";
  std::string name = temp;
  UniqueFd file(mkstemp(name.data()));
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

std::string ToTextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsRegularFile(const std::string& path, std::string& unreachable) {
  unreachable.clear();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::regular) return true;
  // A missing file (or a file where a folder should be) is no failure of
  // the look itself.
  if (ec && st.type() != std::filesystem::file_type::not_found) unreachable = ec.message();
  return false;
}

}  // namespace tarnoset
