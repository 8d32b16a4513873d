#pragma once
// The program's message boxes: modal, with an OK button (or 是 and 否 for a
// question), owned by the window that shows them. Texts are UTF-8.

#include <string>

#include "settings/message_sink.h"

class QWidget;

namespace tarnoset {

// The caption of boxes that carry the program's name.
inline constexpr const char* kProgramName = "Tarnoset";

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption,
                    MessageIcon icon = MessageIcon::kNone);

// A question with the buttons 是 and 否; true when 是 was pressed. 否 is the
// default button and the answer of Esc and the close box, so a hurried key
// never takes the step asked about.
bool AskYesNo(QWidget* parent, const std::string& text, const std::string& caption);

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
