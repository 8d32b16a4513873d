#pragma once
// Named mutexes between programs of one user. The mutex is held while the
// object lives and goes with the process, so a crashed program leaves
// nothing that blocks the next start.
//
// POSIX: an flock on a lock file whose name is derived from the mutex name,
// in $XDG_RUNTIME_DIR (else /tmp). Windows: a kernel mutex of that name,
// which another program holds when it already exists.

#include <cstdint>
#include <string>

namespace tarnoset::platform {

// Where the mutex lives. POSIX: "<dir>/<name>.lock", where every run of
// characters other than letters and digits in the name becomes one '-'.
// Windows: the name itself.
std::string LockFilePath(const std::string& mutexName);

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex. Returns false when it cannot be made
  // (`error` says why). `alreadyExisted`: another holder has it.
  bool Create(const std::string& name, bool* alreadyExisted, std::string* error = nullptr);
  bool Held() const { return native_ != kNone && held_; }
  void Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;  // the lock file's descriptor, or the mutex's handle
  bool held_ = false;
};

}  // namespace tarnoset::platform
