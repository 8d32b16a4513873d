#pragma once
// The main window's dialog (template 102) as the presenter's view: the
// texts, the lists, the enabling, the bar and the grid, the window's own
// message loop and the steps the worker posts. The window's modal dialogs
// are left to the window (MainWindow), as are the handlers: the dialog
// hands its commands, keys and the About entry on through the callbacks.
//
// The message loop is the window's own, so that a key reaches the
// presenter (onKey) before the dialog manager turns Esc and Enter into
// commands. Every call on the window's thread.

#include <windows.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "app_win32/block_grid_view.h"
#include "app_win32/color_bar.h"
#include "app_win32/window_thread.h"
#include "ui/main_presenter.h"
#include "ui/main_view.h"

namespace tarnoset::win32 {

class MainDialogView : public MainView {
 public:
  MainDialogView() = default;
  ~MainDialogView() override;
  MainDialogView(const MainDialogView&) = delete;
  MainDialogView& operator=(const MainDialogView&) = delete;

  // Creates the dialog, hidden, with its bar, grid, icon and About entry.
  bool CreateDialogWindow();
  // Shows it and dispatches the thread's messages until it was destroyed.
  int RunMessageLoop();
  HWND Window() const { return dialog_; }
  ColorBar& Bar() { return bar_; }
  BlockGridView& Grid() { return grid_; }
  WindowThread& Thread() { return thread_; }

  // Set by the window: a control's command (id, notification code), a key
  // for the window (true: it goes no further), the About entry.
  std::function<void(int, int)> onCommand;
  std::function<bool(WindowKey, bool)> onKey;
  std::function<void()> onAbout;

  // --- MainView, all but the modal dialogs -----------------------------------
  void SetTitle(const std::string& title) override;
  void ShowTexts(const WindowTexts& texts) override;
  void SetStartCaption(const std::string& caption) override;
  void SetEnabled(WindowControl control, bool enabled) override;
  void FocusStart() override;
  void SetEntries(WindowList list, const std::vector<std::string>& entries) override;
  void Select(WindowList list, int index) override;
  int Selected(WindowList list) const override;
  int EntryCount(WindowList list) const override;
  std::string ShownText(WindowList list) const override;
  bool SerialChecked() const override;
  void SetSerialChecked(bool checked) override;
  void ClearGrid() override;
  void SetBarRange(int minimum, int maximum) override { bar_.SetRange(minimum, maximum); }
  void SetBarPosition(int position) override { bar_.SetPos(position); }
  void PumpEvents() override;
  void PumpUntil(const std::function<bool()>& done) override;
  void RunOnWindowThread(const std::function<void()>& step) override { thread_.RunAndWait(step); }
  void PostToWindow(std::function<void()> step) override { thread_.Post(std::move(step)); }

  static int ControlId(WindowControl control);
  static int ListId(WindowList list);

 private:
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Command(int id, int code);
  // One message of the thread: the window's keys go to onKey first.
  void Dispatch(MSG& msg);
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }

  HWND dialog_ = nullptr;
  HICON icon_ = nullptr;
  bool quit_ = false;
  ColorBar bar_;
  BlockGridView grid_;
  WindowThread thread_;
  // What the text fields show, to leave unchanged ones alone.
  WindowTexts shown_;
  bool shownOnce_ = false;
  // A list whose field the user typed into has no selected entry.
  std::array<bool, 4> typed_{};
};

}  // namespace tarnoset::win32
