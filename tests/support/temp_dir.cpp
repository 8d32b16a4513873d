#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarnoset::test {
namespace {

// Names are UTF-8, as the programs keep them (on Windows a plain string
// would be read in the ANSI code page).
std::filesystem::path Native(const std::string& utf8) { return std::filesystem::u8path(utf8); }

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a new folder of a random name in the system's temporary
  // folder, with '/' between folders as the programs write them.
  const std::u8string base = std::filesystem::temp_directory_path().generic_u8string();
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string name = std::string(base.begin(), base.end());
    if (!name.empty() && name.back() != '/') name += '/';
    name += "tarnoset-test-" + std::to_string(random());
    std::error_code ec;
    if (std::filesystem::create_directory(Native(name), ec)) path_ = name + "/";
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnoset-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(Native(path_), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(Native(path_), ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(Native(File(name)), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + File(name));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(Native(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(File(name)); }

bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(Native(File(name))); }

std::string BinDir() {
  // A non-empty environment variable wins over the folder fixed at build time.
  if (const char* bin = std::getenv("TARNOSET_BIN"); bin && *bin) return std::string(bin) + "/";
  return std::string(TARNOSET_BIN_DIR) + "/";
}

std::string SourcePath(const std::string& relative) { return std::string(TARNOSET_SOURCE_DIR) + "/" + relative; }

}  // namespace tarnoset::test
