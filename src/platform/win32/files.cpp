#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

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

// A name beside `path` that no other writer uses at the same time.
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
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
  const std::string name = TemporaryName(path);
  const std::wstring wideName = Widen(name);
  // Not shared while it is written: a clean-up of a killed run's leftovers
  // cannot remove a file that is still open.
  Handle file(CreateFileW(wideName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    SetError(error, "cannot create", name);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.Get(), bytes.data() + done, chunk, &n, nullptr)) {
      SetError(error, "cannot write", name);
      file.Reset();
      DeleteFileW(wideName.c_str());
      return false;
    }
    done += n;
  }
  if (!FlushFileBuffers(file.Get()) || !file.Reset()) {
    SetError(error, "cannot write", name);
    file.Reset();
    DeleteFileW(wideName.c_str());
    return false;
  }
  if (!MoveFileExW(wideName.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetError(error, "cannot replace", path);
    DeleteFileW(wideName.c_str());
    return false;
  }
  return true;
}

}  // namespace tarnoset::platform
