#include "common/program_folder.h"

#include <unistd.h>
#include <cstdlib>
#include <mutex>

namespace tarnoset {
namespace {

std::mutex g_mutex;
std::string g_override;

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

std::string ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  if (const char* home = std::getenv("TARNOSET_HOME"); home && *home) return WithSlash(home);
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe.substr(0, slash + 1);
}

void SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = folder.empty() ? std::string() : WithSlash(folder);
}

std::string ProgramBaseName() {
  std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos) exe = exe.substr(slash + 1);
  const size_t dot = exe.rfind('.');
  if (dot != std::string::npos && dot > 0) exe = exe.substr(0, dot);
  return exe.empty() ? std::string("tarnoset") : exe;
}

}  // namespace tarnoset
