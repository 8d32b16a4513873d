/*
 * Lets one holder at a time have a name, through an flock on a file derived from it. LockFilePath
 * chooses the file, Create opens it and tries the lock without waiting, and Close gives it up with
 * the descriptor. The file itself is left in place.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnoset::platform {
namespace {

std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string folder = runtime;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      return folder;
    }
  }
  return "/tmp";
}

}  // namespace

std::string LockFilePath(const std::string& mutexName) {
  std::string derived;
  bool gap = false;
  for (unsigned char c : mutexName) {
    if (std::isalnum(c)) {
      // The dash waits for the next letter or digit, so runs at either end leave none: "--My App!"
      // gives "My-App". Names that differ only in such characters share one lock.
      if (gap && !derived.empty()) derived += '-';
      derived += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return LockFolder() + "/" + derived + ".lock";
}

bool NamedMutex::Create(const std::string& name, bool* alreadyExisted, std::string* error) {
  Close();
  if (alreadyExisted) *alreadyExisted = false;
  const std::string path = LockFilePath(name);
  // Read-only is enough for flock; O_NOFOLLOW keeps a planted link in /tmp
  // from pointing the lock at another file, and the file is never written.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  native_ = fd;
  // When the lock is refused, Create still returns true with the descriptor open; Held() or
  // `alreadyExisted` tells the caller it has no lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else if (alreadyExisted) {
    *alreadyExisted = true;
  }
  return true;
}

void NamedMutex::Close() {
  if (native_ != kNone) ::close(static_cast<int>(native_));  // releases the lock
  native_ = kNone;
  held_ = false;
}

}  // namespace tarnoset::platform
