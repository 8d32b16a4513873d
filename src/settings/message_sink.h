#pragma once
// Where the settings and partition table code shows its message boxes. The
// window implements it with a modal box, the CLI prints, tests record. Texts
// are UTF-8.

#include <string>

namespace tarnoset {

enum class MessageIcon { kNone, kError };

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Shows one message box with an OK button; returns when it was closed.
  virtual void Show(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
};

}  // namespace tarnoset
