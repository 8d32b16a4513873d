/*
 * Finds the running executable through /proc and builds the user's data folder from the
 * environment, without creating it.
 */
#include "platform/program_folder.h"

#include <unistd.h>

#include <cstdlib>

namespace tarnoset::platform {
namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero; its count gives the length.
  path.resize(static_cast<size_t>(n));
  return path;
}

bool FolderWritable(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::string UserDataFolder() {
  // A relative XDG_DATA_HOME is passed over; with HOME "/home/u" the result is then
  // "/home/u/.local/share/tarnoset/".
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return WithSlash(xdg) + "tarnoset/";
  const char* home = std::getenv("HOME");
  return WithSlash(home && *home ? home : "/tmp") + ".local/share/tarnoset/";
}

}  // namespace tarnoset::platform
