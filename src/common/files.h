#pragma once
// Whole-file helpers used at the file edge.

#include <string>
#include <string_view>

#include "platform/files.h"

namespace tarnoset {

// Reading and atomic writing depend on the system.
using platform::ReadWholeFile;
using platform::WriteFileAtomically;

// Text mode of the Windows C library: each LF is stored as CR LF.
std::string ToTextMode(std::string_view text);

// The folder part of a path, ending in its last separator ('/', or on
// Windows '/' or '\'); "" when there is none.
std::string FolderOf(const std::string& path);

// True when `path` names a regular file (after links). False otherwise;
// `unreachable` then says why the path could not even be looked at (a
// folder on the way that the user may not enter), and is "" when there is
// simply no such file or it is no regular file.
bool IsRegularFile(const std::string& path, std::string& unreachable);

}  // namespace tarnoset
