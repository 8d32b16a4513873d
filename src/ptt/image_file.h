#pragma once
// What the parser measures on image files: their length and SHA-1.

#include <array>
#include <cstdint>
#include <string>

namespace tarnoset {

// Opens `path` for reading and takes its length, saturated at 0xFFFFFFFF
// (the record's sizes are 32-bit). Only regular files count as images: a
// folder or a device cannot be opened as one. False when it cannot be opened.
bool MeasureImageFile(const std::string& path, uint32_t& length);

// SHA-1 of the whole file, read in pieces so that memory stays bounded
// whatever the image size. False when the file cannot be opened or read.
bool DigestImageFile(const std::string& path, std::array<uint8_t, 20>& digest);

}  // namespace tarnoset
