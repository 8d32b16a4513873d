#pragma once
// The main window in Win32: the dialog of template 102 and the window's
// presenter drawn on it. The rules (Start, Stop, the lists, closing, the
// keys, the settings) are the presenter's; this class draws, shows the
// dialogs and boxes, and hands the user's actions on. The window runs its
// own message loop, so that the keys reach the presenter before the dialog
// manager turns Esc and Enter into commands. The run's worker changes the
// window only through the window's run view, on this thread.

#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_win32/block_grid_view.h"
#include "app_win32/color_bar.h"
#include "app_win32/dialogs.h"
#include "app_win32/window_picture.h"
#include "app_win32/window_run_view.h"
#include "app_win32/window_thread.h"
#include "ui/main_presenter.h"
#include "ui/main_view.h"

namespace tarnoset::win32 {

struct MainWindowOptions {
  // FlashChip.ini, the settings file, upload_nand/ and dl_log.txt; ends in '/'.
  std::string programFolder;
  std::string programBaseName;
  bool showPortSearch = true;
  // The port search; the COM ports that open when empty.
  std::function<std::vector<std::string>()> listPorts;
  std::string usbBackend;
};

class MainWindow : private MainView {
 public:
  explicit MainWindow(MainWindowOptions options);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the dialog and runs the window's initialisation. False when the
  // window must not open (its box has been shown).
  bool Create();
  // Shows the window and dispatches its messages until it has closed.
  int Run();

  HWND Window() const { return dialog_; }
  MainPresenter& Presenter() { return *presenter_; }

 private:
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void OnCommand(int id, int code);
  // One message of the thread: the presenter sees the window's keys first.
  void Dispatch(MSG& msg);
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  static int IdOf(WindowList list);
  static int IndexOf(WindowList list) { return static_cast<int>(list); }

  // --- MainView -----------------------------------------------------------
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
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  bool AskRange(uint32_t& start, uint32_t& end) override { return ShowRangeDialog(dialog_, start, end); }
  bool ConfirmEeromErase() override { return ShowEraseWarning(dialog_); }
  bool ChooseTable(std::string& path) override;
  void ShowAboutBox() override { ShowAboutDialog(dialog_); }
  void ShowPortSearch() override { ShowPortSearchWait(dialog_); }
  void PumpEvents() override;
  void PumpUntil(const std::function<bool()>& done) override;
  void RunOnWindowThread(const std::function<void()>& step) override { thread_.RunAndWait(step); }
  void PostToWindow(std::function<void()> step) override { thread_.Post(std::move(step)); }

  MainWindowOptions options_;
  HWND dialog_ = nullptr;
  HICON icon_ = nullptr;
  bool quit_ = false;
  ColorBar bar_;
  BlockGridView grid_;
  BoxMessages messages_;
  WindowThread thread_;
  // What the text fields show, to leave unchanged ones alone.
  WindowTexts shown_;
  // A list whose field the user typed into has no selected entry.
  std::array<bool, 4> typed_{};

  std::unique_ptr<WindowPicture> picture_;
  std::unique_ptr<WindowRunView> runView_;
  // Its run reports to the controls above; shut down first.
  std::unique_ptr<MainPresenter> presenter_;
};

}  // namespace tarnoset::win32
