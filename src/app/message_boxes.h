#pragma once
// The program's message boxes: modal, with an OK button, owned by the window
// that shows them. Texts are UTF-8.

#include <string>

#include "settings/message_sink.h"

class QWidget;

namespace tarnoset {

// The caption of boxes that carry the program's name.
inline constexpr const char* kProgramName = "Tarnoset";

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                    MessageIcon icon = MessageIcon::kNone);

// The settings file and the partition table parser show their boxes here.
class WidgetMessageSink : public MessageSink {
 public:
  explicit WidgetMessageSink(QWidget* parent) : parent_(parent) {}
  void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
    ShowMessageBox(parent_, text, caption, icon);
  }

 private:
  QWidget* parent_;
};

}  // namespace tarnoset
