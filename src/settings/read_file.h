#pragma once
// Reading a whole settings or table file: only regular files, so that a
// name that points at a FIFO or a device cannot block or run forever.

#include <cstdint>
#include <string>

namespace tarnoset {

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, uint64_t maxBytes);

}  // namespace tarnoset
