#pragma once
// A temporary folder that is removed with everything in it when the test ends.

#include <string>

namespace tarnoset::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, ending in '/'.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// The folder of the built programs (handset-sim, tarnoset-cli), ending in '/'.
std::string BinDir();
// A file of the source tree, relative to its top.
std::string SourcePath(const std::string& relative);
// The whole content of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace tarnoset::test
