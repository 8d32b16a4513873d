#pragma once
// One line per handset on a terminal, redrawn in place while the runs go on
// side by side: each run sets its own row; the rows are drawn again together
// below whatever was printed before them. Any thread.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/printable.h"

namespace tarnoset {

class LineBoard {
 public:
  LineBoard(std::FILE* stream, std::vector<std::string> labels) : stream_(stream), labels_(std::move(labels)) {
    for (std::string& l : labels_) l = PrintableText(l);  // a handset's name may be a server's bus id
    rows_.resize(labels_.size());
    for (const std::string& l : labels_) width_ = std::max(width_, l.size());
  }

  void Set(size_t row, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (row >= rows_.size() || rows_[row] == text) return;
    rows_[row] = text;
    std::string out;
    if (drawn_) out += "\033[" + std::to_string(rows_.size()) + "A";
    for (size_t i = 0; i < rows_.size(); ++i) {
      out += "\r" + labels_[i] + std::string(width_ - labels_[i].size() + 2, ' ') + rows_[i] + "\033[K\n";
    }
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
    drawn_ = true;
  }

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  std::vector<std::string> labels_;
  std::vector<std::string> rows_;
  size_t width_ = 0;
  bool drawn_ = false;
};

}  // namespace tarnoset
