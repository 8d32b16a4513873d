#include "flash/block_file.h"

#include <sys/stat.h>

namespace tarnoset {

InputFile::InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) return;
  struct stat info {};
  if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    file_.reset();
    return;
  }
  length_ = static_cast<uint64_t>(info.st_size);
}

bool InputFile::Read(std::span<uint8_t> bytes) {
  if (!file_) return bytes.empty();
  return std::fread(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
}

OutputFile::OutputFile(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Write(std::span<const uint8_t> bytes) {
  if (file_ == nullptr) return false;
  if (!failed_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    failed_ = true;
  }
  return !failed_;
}

bool OutputFile::Close() {
  if (file_ == nullptr) return !failed_;
  if (std::fflush(file_) != 0) failed_ = true;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace tarnoset
