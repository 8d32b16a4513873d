#pragma once
// Whole files read and written at the file edge. Paths are UTF-8 and may
// use '/' on every system.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoset::platform {

// Reads the whole file. Returns false (with the system's reason in `error`)
// when it cannot be opened or read, or is larger than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string& out, std::string* error = nullptr,
                   uint64_t maxBytes = UINT64_MAX);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that a write that cannot be completed (full
// disk, no permission) leaves the old file as it was.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace tarnoset::platform
