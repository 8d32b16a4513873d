#pragma once
// Named mutexes between programs of one user: a named mutex is an flock on a
// lock file whose name is derived from the mutex name, in $XDG_RUNTIME_DIR
// (else /tmp). The lock is held while the object lives; it goes with the
// process, so a crashed program leaves nothing that blocks the next start.
// No Qt here.

#include <string>

namespace tarnoset {

// The mutex names of this program and of the multi-port download program.
inline constexpr const char* kInstanceMutexName =
    "0xdba3ce0d, 0x850e, 0x41fa, 0xbd, 0xe1, 0xc3, 0xf1, 0xe3, 0x36, 0xb9, 0xc0";
inline constexpr const char* kMultiPortMutexName =
    "0xdba3ce0d, 0x850e, 0x41fa, 0xbd, 0xe1, 0xc3, 0xf1, 0xe3, 0x36, 0xb9, 0xc1";

// "<dir>/<name>.lock", where every run of characters other than letters and
// digits in the name becomes one '-'.
std::string LockFilePath(const std::string& mutexName);

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex. Returns false when its lock file cannot be
  // opened (`error` says why). `alreadyExisted`: another holder has it.
  bool Create(const std::string& name, bool* alreadyExisted, std::string* error = nullptr);
  bool Held() const { return fd_ >= 0 && held_; }
  void Close();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The start-up guard: which box to show, or "" when the program may start.
// `instance` keeps this program's mutex for its whole run.
std::string CheckSingleInstance(NamedMutex& instance);

}  // namespace tarnoset
