#pragma once
// Whole-file helpers used at the file edge.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoset {

// Reads the whole file. Returns false (with errno's text in `error`) when it
// cannot be opened or read, or is larger than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string& out, std::string* error = nullptr,
                   uint64_t maxBytes = UINT64_MAX);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that a write that cannot be completed (full
// disk, no permission) leaves the old file as it was.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Text mode of the Windows C library: each LF is stored as CR LF.
std::string ToTextMode(std::string_view text);

// The folder part of a path, ending in '/' ("" when there is none).
std::string FolderOf(const std::string& path);

// True when `path` names a regular file (after links). False otherwise;
// `unreachable` then says why the path could not even be looked at (a
// folder on the way that the user may not enter), and is "" when there is
// simply no such file or it is no regular file.
bool IsRegularFile(const std::string& path, std::string& unreachable);

}  // namespace tarnoset
