#include "common/program_folder.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/version.h"
#include "platform/files.h"
#include "platform/program_folder.h"

namespace tarnoset {
namespace {

constexpr const char* kChipFileName = "FlashChip.ini";

std::mutex g_mutex;
std::string g_override;

// An empty string would turn into the root folder "/", so the callers rule that out first.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

using platform::ExecutablePath;

std::string ExecutableFolder() {
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe.substr(0, slash + 1);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec);
}

// A build tree: the programs lie beside FlashChip.ini in a folder the user
// may write to.
bool OwnFolderUsable(const std::string& folder) {
  return IsFile(folder + kChipFileName) && platform::FolderWritable(folder);
}

// Makes the folder and gives it the shipped FlashChip.ini once; a file the
// user has edited there is never replaced. Why that failed, or "".
std::string PrepareUserFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUtf8(folder), ec);
  if (ec) return "cannot create the program folder " + folder + ": " + ec.message();
  if (IsFile(folder + kChipFileName)) return std::string();
  const std::string shipped = ShippedChipFile();
  if (shipped.empty()) return std::string();
  std::filesystem::copy_file(platform::PathFromUtf8(shipped), platform::PathFromUtf8(folder + kChipFileName),
                             std::filesystem::copy_options::skip_existing, ec);
  if (ec) return "cannot copy " + shipped + " into " + folder + ": " + ec.message();
  return std::string();
}

}  // namespace

ProgramHome FindProgramHome() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return {g_override, "--home", {}};
  }
  if (const char* home = std::getenv("TARNOSET_HOME"); home && *home) return {WithSlash(home), "TARNOSET_HOME", {}};
  const std::string own = ExecutableFolder();
  if (OwnFolderUsable(own)) return {own, "program's own folder", {}};
  const std::string user = platform::UserDataFolder();
  const std::string problem = PrepareUserFolder(user);
  return {user, "XDG_DATA_HOME", problem};
}

std::string ProgramFolder() { return FindProgramHome().folder; }

std::string ProgramFolderSource() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return "--home";
  }
  if (const char* home = std::getenv("TARNOSET_HOME"); home && *home) return "TARNOSET_HOME";
  if (OwnFolderUsable(ExecutableFolder())) return "program's own folder";
  return "XDG_DATA_HOME";
}

std::string ShippedChipFile() {
  // The copy placed relative to the executable comes first, so a tree moved elsewhere still finds
  // its own data.
  const std::string besideBin = ExecutableFolder() + kDataDirFromBin + "/" + kChipFileName;
  if (IsFile(besideBin)) return besideBin;
  const std::string installed = std::string(kInstalledDataDir) + "/" + kChipFileName;
  return IsFile(installed) ? installed : std::string();
}

// An empty folder removes the override. ProgramFolder checks it on each call, so a change counts
// from the next one.
void SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = folder.empty() ? std::string() : WithSlash(folder);
}

std::string ProgramBaseName() {
  std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos) exe = exe.substr(slash + 1);
  const size_t dot = exe.rfind('.');
  // Drops only the last extension, so "tool.v2.bin" gives "tool.v2"; a leading dot is part of the
  // name, and ".tool" stays whole.
  if (dot != std::string::npos && dot > 0) exe = exe.substr(0, dot);
  return exe.empty() ? std::string("tarnoset") : exe;
}

}  // namespace tarnoset
