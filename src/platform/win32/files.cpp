#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/read_limit.h"
#include "platform/win32/wide.h"

namespace tarnoset::platform {
namespace {

using win32::Handle;
using win32::Widen;

void SetError(std::string* error, const char* what, const std::string& path) {
  const DWORD code = GetLastError();
  if (error) *error = std::string(what) + " " + path + ": " + win32::SystemMessage(code);
}

// Six letters and digits, different in every call of every process (as
// mkstemp's), from the clocks, the process and a counter.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ GetTickCount64();
  // splitmix64's finaliser spreads every bit over the six characters.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, '\0');
  for (char& c : suffix) {
    c = kChars[x % 62];
    x /= 62;
  }
  return suffix;
}

// Creates `prefix` + a random suffix exclusively, for writing, shared only
// with readers and locked whole, so that RemoveIfUnheld leaves it alone.
HANDLE CreateTemporaryFile(const std::string& prefix, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + RandomSuffix();
    const HANDLE file = CreateFileW(Widen(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return INVALID_HANDLE_VALUE;
    }
    OVERLAPPED whole{};
    LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
    return file;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE file, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, bytes + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

bool Replace(const std::string& from, const std::string& to) {
  return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::string* error, uint64_t maxBytes) {
  out.clear();
  const ReadLimit limit{path, maxBytes, error};
  const Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    SetError(error, "cannot open", path);
    return false;
  }
  LARGE_INTEGER size{};
  if (GetFileType(file.Get()) == FILE_TYPE_DISK && GetFileSizeEx(file.Get(), &size)) {
    if (!limit.Allows(static_cast<uint64_t>(size.QuadPart))) return false;
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr)) {
      // The end of a pipe reads as a broken pipe.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      SetError(error, "cannot read", path);
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buffer, n);
    if (!limit.Allows(out.size())) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  // Held while it is written: a clean-up of a killed run's leftovers cannot
  // remove a file that is still open.
  std::string name;
  Handle file(CreateTemporaryFile(path + ".tmp-", name));
  if (!file.Valid()) {
    SetError(error, "cannot create", name);
    return false;
  }
  const std::wstring wideName = Widen(name);
  if (!WriteAll(file.Get(), bytes.data(), bytes.size())) {
    SetError(error, "cannot write", name);
    file.Reset();
    DeleteFileW(wideName.c_str());
    return false;
  }
  if (!FlushFileBuffers(file.Get()) || !file.Reset()) {
    SetError(error, "cannot write", name);
    file.Reset();
    DeleteFileW(wideName.c_str());
    return false;
  }
  if (!Replace(name, path)) {
    SetError(error, "cannot replace", path);
    DeleteFileW(wideName.c_str());
    return false;
  }
  return true;
}

void CloseDescriptor(int fd) { _close(fd); }

FileKind KindOf(const std::string& path) {
  // Opened, not only looked at, so that a link is followed as stat does.
  const Handle file(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return FileKind::kMissing;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FileKind::kOther;
  return FileKind::kRegular;
}

bool SizeOf(const std::string& path, uint64_t& size) {
  FileReader file;
  if (!file.Open(path)) return false;
  size = file.Size();
  return true;
}

bool RenameFile(const std::string& from, const std::string& to) { return Replace(from, to); }

bool RemoveFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) != 0; }

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(Widen(pattern + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = win32::Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool RemoveIfUnheld(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += name;
  // Shared with nobody: a live writer still has it open, and then this
  // open fails. The link itself, never what it points to.
  const Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return false;
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.Get(), FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

bool FileReader::Open(const std::string& path) {
  Close();
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  BY_HANDLE_FILE_INFORMATION info{};
  // A folder does not open without backup semantics; a pipe or a device is
  // no disk file.
  if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(file.Get(), &size))
    return false;
  size_ = static_cast<uint64_t>(size.QuadPart);
  native_ = reinterpret_cast<intptr_t>(file.Get());
  file.Release();
  return true;
}

int64_t FileReader::Read(uint8_t* out, size_t n) {
  if (native_ == kNone) return -1;
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(native_), out, chunk, &got, nullptr)) return -1;
  return got;
}

void FileReader::Close() {
  if (native_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kNone;
  size_ = 0;
}

bool FileWriter::CreateTemporary(const std::string& prefix) {
  Close();
  std::string name;
  const HANDLE file = CreateTemporaryFile(prefix, name);
  if (file == INVALID_HANDLE_VALUE) return false;
  native_ = reinterpret_cast<intptr_t>(file);
  path_ = std::move(name);
  return true;
}

bool FileWriter::CreateOrEmpty(const std::string& path) {
  Close();
  // The reparse point itself is opened, never what it points to; one found
  // there is refused. Emptied only once it is known to be a plain file.
  // Shared as a log is: others may read it, or write it as another
  // program would, while it is open.
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return false;
  if (!SetEndOfFile(file.Get())) return false;
  native_ = reinterpret_cast<intptr_t>(file.Get());
  file.Release();
  path_ = path;
  return true;
}

bool FileWriter::Write(const uint8_t* bytes, size_t n) {
  return native_ != kNone && WriteAll(reinterpret_cast<HANDLE>(native_), reinterpret_cast<const char*>(bytes), n);
}

bool FileWriter::Sync() { return native_ != kNone && FlushFileBuffers(reinterpret_cast<HANDLE>(native_)); }

bool FileWriter::Close() {
  if (native_ == kNone) return true;
  const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(native_, kNone));
  return CloseHandle(file) != 0;
}

}  // namespace tarnoset::platform
