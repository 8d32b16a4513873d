#pragma once
// The --events file: one JSON object per line, one line per boot ROM
// request and loader command.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnoset::sim {

class EventFile {
 public:
  EventFile() = default;
  ~EventFile();
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  bool Open(const std::string& path, std::string& error);
  // A write that fails (full disk) stops the log and says so once; the
  // handset goes on serving.
  void Write(const nlohmann::json& event);
  void Flush();
  const std::string& Failure() const { return failure_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string failure_;
  bool dirty_ = false;
};

}  // namespace tarnoset::sim
