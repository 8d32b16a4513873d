#pragma once
// The start-up guard of the window, in either toolkit: one instance, and
// none beside the multi-port download program.

#include <string>

#include "platform/named_mutex.h"

namespace tarnoset {

// The mutex names of this program and of the multi-port download program.
inline constexpr const char* kInstanceMutexName =
    "0xdba3ce0d, 0x850e, 0x41fa, 0xbd, 0xe1, 0xc3, 0xf1, 0xe3, 0x36, 0xb9, 0xc0";
inline constexpr const char* kMultiPortMutexName =
    "0xdba3ce0d, 0x850e, 0x41fa, 0xbd, 0xe1, 0xc3, 0xf1, 0xe3, 0x36, 0xb9, 0xc1";

// The mutexes themselves depend on the system.
using platform::LockFilePath;
using platform::NamedMutex;

// The start-up guard: which box to show, or "" when the program may start.
// `instance` keeps this program's mutex for its whole run. A mutex that
// cannot be made does not stop the program; `problem` then says why.
std::string CheckSingleInstance(NamedMutex& instance, std::string* problem = nullptr);

}  // namespace tarnoset
