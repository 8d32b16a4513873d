#include "platform/files.h"

namespace tarnoset::platform {

// The same on every system: Read gives what one system call gave.
bool FileReader::ReadExactly(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int64_t r = Read(out + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace tarnoset::platform
