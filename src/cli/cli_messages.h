#pragma once
// The CLI's message boxes: kept in order, printed by the command that ran.

#include <string>
#include <vector>

#include "settings/message_sink.h"

namespace tarnoset {

class CliMessages : public MessageSink {
 public:
  struct Message {
    std::string text;
    std::string caption;
  };

  void Show(const std::string& text, const std::string& caption, MessageIcon) override {
    shown_.push_back(Message{text, caption});
  }
  const std::vector<Message>& Shown() const { return shown_; }

 private:
  std::vector<Message> shown_;
};

}  // namespace tarnoset
