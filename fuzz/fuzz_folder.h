#pragma once
// A private folder for the fuzz targets that must go through real files,
// made once per process on a memory file system when there is one (the
// targets write a file per input), and removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnoset::fuzz {

class FuzzFolder {
 public:
  explicit FuzzFolder(const char* name) {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    std::string pattern = base + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern + "/";
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  // Ends in '/'.
  const std::string& Path() const { return path_; }

  void Write(const std::string& name, std::string_view bytes) const {
    std::FILE* f = std::fopen((path_ + name).c_str(), "wb");
    if (f == nullptr) {
      std::perror("fopen");
      std::abort();
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

inline void Check(bool condition, const char* target, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

}  // namespace tarnoset::fuzz
