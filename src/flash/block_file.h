#pragma once
// Files of the flash operations: image files read in blocks, read-back files
// written in blocks. One block is in memory at a time, whatever the size of
// the image or the flash. Both close themselves; an output file that could
// not be written completely (a full disk) says so when it is closed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tarnoset {

class InputFile {
 public:
  // Opens `path` for binary reading; Open() tells whether it worked.
  explicit InputFile(const std::string& path);
  bool Open() const { return file_.IsOpen(); }
  // The file's length in bytes (0 for an unopened file).
  uint64_t Length() const { return file_.Size(); }
  // Reads exactly bytes.size() bytes; false on a short read.
  bool Read(std::span<uint8_t> bytes);
  void Close() { file_.Close(); }

 private:
  platform::FileReader file_;
};

// A read-back file. Its bytes go into a new temporary file beside `path`,
// "<path>.tarnoset-XXXXXX": created exclusively, so that a symbolic link or
// anything else already at `path` is never followed or changed, and locked
// while it is written (see RemoveLeftoverTemporaries). Only a complete file
// replaces `path`, once it is on disk. A file that is not complete is kept as "<path>.partial", and
// an older file at `path` is removed, so that no file there looks complete
// when it is not.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  // Abandons a file that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Open() const { return file_.IsOpen(); }
  // False once any write failed.
  bool Write(std::span<const uint8_t> bytes);
  // The file is complete: flushes it and renames it to `path`. False when
  // anything written was lost; the file is then abandoned.
  bool Commit();
  // The file is not complete: keeps what was written as PartialPath() (or
  // nothing when nothing was written) and removes `path`.
  void Abandon();

  const std::string& Path() const { return path_; }
  std::string PartialPath() const { return path_ + ".partial"; }

 private:
  bool Finish();

  std::string path_;
  platform::FileWriter file_;
  bool failed_ = false;
  bool written_ = false;
};

// What OutputFile puts between a file's name and the six random characters
// of its temporary file.
inline constexpr const char* kTemporaryMark = ".tarnoset-";
// The read-back's report, written whole with WriteFileAtomically.
inline constexpr const char* kReportFileName = "upload.ptt";

// A temporary file of a read-back file or of its report, by its name:
// "<name>.tarnoset-XXXXXX" (OutputFile), where <name> is one of `names` or a
// partition file "parti_NN_...", or "upload.ptt[.partial].tmp-XXXXXX" (the
// report).
bool IsReadBackTemporary(std::string_view fileName, std::span<const std::string> names);

// Removes from `folder` the temporary files that a killed read-back left
// there (IsReadBackTemporary with `names`): only regular files of this user
// that no live run is writing. Returns how many were removed.
int RemoveLeftoverTemporaries(const std::string& folder, std::span<const std::string> names);

}  // namespace tarnoset
