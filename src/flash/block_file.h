#pragma once
// Files of the flash operations: image files read in blocks, read-back files
// written in blocks. One block is in memory at a time, whatever the size of
// the image or the flash. Both close themselves; an output file that could
// not be written completely (a full disk) says so when it is closed.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace tarnoset {

class InputFile {
 public:
  // Opens `path` for binary reading; Open() tells whether it worked.
  explicit InputFile(const std::string& path);
  bool Open() const { return file_ != nullptr; }
  // The file's length in bytes (0 for an unopened file).
  uint64_t Length() const { return length_; }
  // Reads exactly bytes.size() bytes; false on a short read.
  bool Read(std::span<uint8_t> bytes);
  void Close() { file_.reset(); }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  uint64_t length_ = 0;
};

class OutputFile {
 public:
  // Creates or empties `path` for binary writing.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Open() const { return file_ != nullptr; }
  // False once any write failed (the file stays, with what was written).
  bool Write(std::span<const uint8_t> bytes);
  // Flushes and closes; false when anything written was lost.
  bool Close();

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace tarnoset
