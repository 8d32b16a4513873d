#pragma once
// The RAM loader images that the boots copy into the handset, found by the
// resource id of their link.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset {

// The RAM loader image resources: 152 for the serial link, 146 for USB.
inline constexpr int kSerialLoaderId = 152;
inline constexpr int kUsbLoaderId = 146;

// The loader image: RAMLOADER_<id>.bin of the run's program folder
// (`folder`, ending in '/'; "" none) when there is one, else the built-in
// resource. 0; 1001 not found; 1002 empty; 1003 cannot be read (or not a
// whole number of 32-bit words, or too large).
int32_t LoadRamLoaderImage(int id, std::vector<uint8_t>& image, const std::string& folder);

}  // namespace tarnoset
