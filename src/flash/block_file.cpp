#include "flash/block_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/unique_fd.h"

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

namespace {

// The temporary name still names the file behind `fd` (a clean-up of
// leftovers may have taken it between its creation and its lock).
bool StillNamed(int fd, const std::string& name) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// The random part mkstemp puts in place of "XXXXXX".
bool IsTemporarySuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// "parti_NN_<name>": the name may be empty (a name that starts with a zero byte).
bool IsPartitionFileName(std::string_view name) {
  return name.size() >= 9 && name.substr(0, 6) == "parti_" && std::isdigit(static_cast<unsigned char>(name[6])) &&
         std::isdigit(static_cast<unsigned char>(name[7])) && name[8] == '_';
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  // The lock tells a clean-up of leftovers (RemoveLeftoverTemporaries) that
  // a live run writes this file; a killed run's lock goes with it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    temporary_ = path + kTemporaryMark + "XXXXXX";
    UniqueFd fd(mkstemp(temporary_.data()));
    if (fd.Get() < 0) return;
    if (flock(fd.Get(), LOCK_EX) != 0) {
      unlink(temporary_.c_str());
      continue;
    }
    if (!StillNamed(fd.Get(), temporary_)) continue;
    // mkstemp gives 0600; a read-back file is as readable as one made by fopen.
    fchmod(fd.Get(), 0644);
    file_ = fdopen(fd.Get(), "wb");
    if (file_ == nullptr) {
      unlink(temporary_.c_str());
      return;
    }
    fd.Release();
    return;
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
  if (std::fflush(file_) != 0) failed_ = true;
  // On disk before the name says the file is complete: a power cut after
  // the rename must not leave a complete-looking file of zeros.
  if (!failed_ && fsync(fileno(file_)) != 0) failed_ = true;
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

bool IsReadBackTemporary(std::string_view fileName, std::span<const std::string> names) {
  // Six random characters after the mark of OutputFile or of the report's
  // atomic write.
  constexpr std::string_view kReportMark = ".tmp-";
  if (fileName.size() < 7 || !IsTemporarySuffix(fileName.substr(fileName.size() - 6))) return false;
  const std::string_view stem = fileName.substr(0, fileName.size() - 6);
  std::string_view base;
  bool report = false;
  if (stem.ends_with(kTemporaryMark)) {
    base = stem.substr(0, stem.size() - std::string_view(kTemporaryMark).size());
  } else if (stem.ends_with(kReportMark)) {
    base = stem.substr(0, stem.size() - kReportMark.size());
    report = true;
  } else {
    return false;
  }
  if (report) return base == kReportFileName || base == std::string(kReportFileName) + ".partial";
  if (base.empty()) return false;
  if (IsPartitionFileName(base)) return true;
  for (const std::string& name : names) {
    if (base == name) return true;
  }
  return false;
}

int RemoveLeftoverTemporaries(const std::string& folder, std::span<const std::string> names) {
  if (folder.empty()) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return 0;
  const int dirFd = dirfd(dir.get());
  int removed = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsReadBackTemporary(name, names)) continue;
    // Only a regular file of ours that no live run holds locked.
    const UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarnoset
