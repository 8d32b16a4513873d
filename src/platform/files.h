#pragma once
// Whole files read and written at the file edge. Paths are UTF-8 and may
// use '/' on every system.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoset::platform {

// A path from the program's UTF-8 text, and its UTF-8 text back. Every
// std::filesystem call on a name goes through these: on Windows the narrow
// strings of std::filesystem are in the ANSI code page, so a UTF-8 name with
// Chinese letters would name another file.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string Utf8FromPath(const std::filesystem::path& path);
// `path` made absolute from the working folder, as the file dialog gives a
// path; `path` itself when the system cannot say.
std::string AbsolutePath(const std::string& path);

// Reads the whole file. Returns false (with the system's reason in `error`)
// when it cannot be opened or read, or is larger than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string& out, std::string* error = nullptr,
                   uint64_t maxBytes = UINT64_MAX);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that a write that cannot be completed (full
// disk, no permission) leaves the old file as it was.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace tarnoset::platform

namespace tarnoset::platform {

// Closes a descriptor of the C library (POSIX: of the system).
void CloseDescriptor(int fd);

// What a path names, after links.
enum class FileKind { kMissing, kRegular, kOther };
FileKind KindOf(const std::string& path);

// The size of the regular file at `path`; false when there is none.
bool SizeOf(const std::string& path, uint64_t& size);

// Renames `from` to `to`, replacing a file at `to`; the new name is on disk
// when this returns true (Windows: written through; POSIX: rename).
bool RenameFile(const std::string& from, const std::string& to);
// Removes the file; false when it could not be removed (or was not there).
bool RemoveFile(const std::string& path);

// The names in `folder` ("." and ".." left out); empty when it cannot be
// read.
std::vector<std::string> FolderEntries(const std::string& folder);

// Removes `folder`/`name` when it is a regular file of this user (not a
// link) that no open FileWriter holds. True when it was removed.
bool RemoveIfUnheld(const std::string& folder, const std::string& name);

// A regular file opened for reading. A FIFO, a device or a folder is
// refused without waiting for a writer.
class FileReader {
 public:
  FileReader() = default;
  ~FileReader() { Close(); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool Open(const std::string& path);
  bool IsOpen() const { return native_ != kNone; }
  uint64_t Size() const { return size_; }
  // Up to `n` bytes: how many were read, 0 at the end, -1 on an error.
  int64_t Read(uint8_t* out, size_t n);
  // Exactly `n` bytes; false on a short read or an error.
  bool ReadExactly(uint8_t* out, size_t n);
  void Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;  // a descriptor, or a handle
  uint64_t size_ = 0;
};

// A file written by this process: a new temporary file, or a log that is
// made empty. Each write is all or nothing.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter() { Close(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates a new file named `prefix` and six random letters and digits,
  // exclusively (nothing that is already there, a link either, is opened)
  // and readable by others (0644), held against RemoveIfUnheld until it is
  // closed.
  bool CreateTemporary(const std::string& prefix);
  // Opens `path` empty, creating it; never through a symbolic link (or any
  // reparse point on Windows) at `path`, which is refused.
  bool CreateOrEmpty(const std::string& path);

  bool IsOpen() const { return native_ != kNone; }
  const std::string& Path() const { return path_; }
  bool Write(const uint8_t* bytes, size_t n);
  // Puts what was written on disk (fsync, FlushFileBuffers).
  bool Sync();
  // False when closing reported a late write error.
  bool Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;
  std::string path_;
};

}  // namespace tarnoset::platform
