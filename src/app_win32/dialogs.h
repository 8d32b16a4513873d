#pragma once
// The window's dialogs and boxes in Win32, from the templates of
// tarnoset.rc: the About box, the EEROM erase warning, the wait before the
// port search, the range dialog and the partition table dialog. Each is modal over `owner` and returns once
// it was closed. Texts are UTF-8.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_win32/message_boxes.h"
#include "ptt/partition_table.h"
#include "settings/message_sink.h"

namespace tarnoset::win32 {

void ShowAboutDialog(HWND owner);
// True on 是.
bool ShowEraseWarning(HWND owner);
// Counts 1 to 16, then closes.
void ShowPortSearchWait(HWND owner);
// The range dialog: its boxes open empty; true (with both set) on 确定.
bool ShowRangeDialog(HWND owner, uint32_t& start, uint32_t& end);

// A message sink that shows its boxes over a window.
class BoxMessages : public MessageSink {
 public:
  explicit BoxMessages(HWND owner = nullptr) : owner_(owner) {}
  void SetOwner(HWND owner) { owner_ = owner; }
  void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
    ShowMessage(owner_, text, caption, icon);
  }

 private:
  HWND owner_;
};

// The partition table dialog over `table` (its path handed over before each
// showing); true on OK. The table keeps a path chosen with "..." even when
// the dialog is then cancelled.
bool ShowPartitionTableDialog(HWND owner, PartitionTable& table, MessageSink& messages);

// "COMn" for every n of 1 to 127 whose port opens for reading and writing
// now; a port another program holds does not open.
std::vector<std::string> ComPortsThatOpen();

}  // namespace tarnoset::win32
