#include "settings/read_file.h"

#include <sys/stat.h>

#include "common/files.h"

namespace tarnoset {

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, uint64_t maxBytes) {
  out.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  return ReadWholeFile(path, out, &error, maxBytes);
}

}  // namespace tarnoset
