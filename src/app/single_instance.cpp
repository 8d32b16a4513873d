#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace tarnoset {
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
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else if (alreadyExisted) {
    *alreadyExisted = true;
  }
  return true;
}

void NamedMutex::Close() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
  fd_ = -1;
  held_ = false;
}

std::string CheckSingleInstance(NamedMutex& instance) {
  bool existed = false;
  std::string error;
  // A lock file that cannot be opened leaves the program unguarded rather
  // than unusable.
  if (!instance.Create(kInstanceMutexName, &existed, &error)) {
    std::cerr << "tarnoset: no single-instance lock: " << error << "\n";
  } else if (existed) {
    return "程序正在运行！";
  }
  NamedMutex multiPort;
  if (!multiPort.Create(kMultiPortMutexName, &existed, &error)) {
    std::cerr << "tarnoset: cannot look for the multi-port program: " << error << "\n";
  } else if (existed) {
    return "多口下载程序正在运行！";
  }
  return "";  // the second mutex is closed at once: it only tests for the other program
}

}  // namespace tarnoset
