/*
 * Writes JSON events to a buffered stream that Open creates, emptying an existing file. The first
 * failed write or flush is kept in failure_, and later Write and Flush calls then do nothing.
 */
#include "sim/event_file.h"

#include <cerrno>
#include <cstring>

namespace tarnoset::sim {

EventFile::~EventFile() {
  Flush();
  if (file_ != nullptr) std::fclose(file_);
}

bool EventFile::Open(const std::string& path, std::string& error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "we");
  if (file_ == nullptr) {
    error = "cannot create events file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void EventFile::Write(const nlohmann::json& event) {
  if (file_ == nullptr || !failure_.empty()) return;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    failure_ = "cannot write events file " + path_ + ": " + std::strerror(errno);
    return;
  }
  dirty_ = true;
}

void EventFile::Flush() {
  if (file_ == nullptr || !dirty_ || !failure_.empty()) return;
  // Cleared first, so a failed flush isn't retried.
  dirty_ = false;
  if (std::fflush(file_) != 0) failure_ = "cannot write events file " + path_ + ": " + std::strerror(errno);
}

}  // namespace tarnoset::sim
