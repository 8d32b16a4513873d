#include "flash/block_file.h"

#include <cctype>
#include <string_view>

namespace tarnoset {

InputFile::InputFile(const std::string& path) { file_.Open(path); }

bool InputFile::Read(std::span<uint8_t> bytes) {
  if (!file_.IsOpen()) return bytes.empty();
  return file_.ReadExactly(bytes.data(), bytes.size());
}

namespace {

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
  // Held while it is written: that tells a clean-up of leftovers
  // (RemoveLeftoverTemporaries) that a live run writes this file; a killed
  // run's hold goes with it.
  file_.CreateTemporary(path + kTemporaryMark);
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Write(std::span<const uint8_t> bytes) {
  if (!file_.IsOpen()) return false;
  if (!failed_ && !bytes.empty()) {
    written_ = true;
    if (!file_.Write(bytes.data(), bytes.size())) failed_ = true;
  }
  return !failed_;
}

bool OutputFile::Finish() {
  // On disk before the name says the file is complete: a power cut after
  // the rename must not leave a complete-looking file of zeros.
  if (!failed_ && !file_.Sync()) failed_ = true;
  if (!file_.Close()) failed_ = true;
  return !failed_;
}

bool OutputFile::Commit() {
  if (!file_.IsOpen()) return false;
  const std::string temporary = file_.Path();
  if (Finish() && platform::RenameFile(temporary, path_)) return true;
  failed_ = true;
  written_ = true;
  // Keep what there is, marked.
  platform::RenameFile(temporary, PartialPath());
  platform::RemoveFile(path_);
  return false;
}

void OutputFile::Abandon() {
  if (!file_.IsOpen()) return;
  const std::string temporary = file_.Path();
  Finish();
  if (!written_ || !platform::RenameFile(temporary, PartialPath())) platform::RemoveFile(temporary);
  platform::RemoveFile(path_);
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
  int removed = 0;
  for (const std::string& name : platform::FolderEntries(folder)) {
    // Only a regular file of ours that no live run holds.
    if (IsReadBackTemporary(name, names) && platform::RemoveIfUnheld(folder, name)) ++removed;
  }
  return removed;
}

}  // namespace tarnoset
