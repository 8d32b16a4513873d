/*
 * Reads files through stdio and writes output that is staged in a temporary file until its fate is
 * known. While file_ is non-null an output is still undecided; Finish clears it, so the
 * destructor's Abandon does nothing after a Commit. Write errors collect in failed_, and Commit
 * uses them to choose the name the bytes end up under.
 */
#include "flash/block_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnoset {

InputFile::InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) return;
  struct stat info {};
  // On Linux fopen can open a directory for reading, and st_size is a dependable byte count only
  // for a regular file.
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

OutputFile::OutputFile(const std::string& path) : path_(path), temporary_(path + ".XXXXXX") {
  // mkstemp replaces the X's in place, so temporary_ holds the real name from here on.
  const int fd = mkstemp(temporary_.data());
  if (fd < 0) return;
  // mkstemp gives 0600; a read-back file is as readable as one made by fopen.
  fchmod(fd, 0644);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    close(fd);
    unlink(temporary_.c_str());
  }
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Write(std::span<const uint8_t> bytes) {
  if (file_ == nullptr) return false;
  if (!failed_ && !bytes.empty()) {
    written_ = true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
  }
  return !failed_;
}

bool OutputFile::Finish() {
  // Buffered bytes may fail to reach the disk only now, so both results count. The caller must
  // have checked that file_ is not null.
  if (std::fflush(file_) != 0) failed_ = true;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

bool OutputFile::Commit() {
  if (file_ == nullptr) return false;
  if (Finish() && rename(temporary_.c_str(), path_.c_str()) == 0) return true;
  failed_ = true;
  written_ = true;
  // Keep what there is, marked.
  rename(temporary_.c_str(), PartialPath().c_str());
  unlink(path_.c_str());
  return false;
}

void OutputFile::Abandon() {
  if (file_ == nullptr) return;
  Finish();
  if (!written_ || rename(temporary_.c_str(), PartialPath().c_str()) != 0) unlink(temporary_.c_str());
  unlink(path_.c_str());
}

}  // namespace tarnoset
