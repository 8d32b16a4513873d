#pragma once
// The main window in Win32: the dialog of template 102 and the window's
// presenter drawn on it. The rules (Start, Stop, the lists, closing, the
// keys, the settings) are the presenter's; this class routes the dialog's
// commands to the presenter's handlers and shows the window's modal
// dialogs. The run's worker changes the window only through the window's
// run view, on this thread.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_win32/dialogs.h"
#include "app_win32/main_dialog_view.h"
#include "app_win32/window_picture.h"
#include "app_win32/window_run_view.h"
#include "ui/main_presenter.h"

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

class MainWindow : private MainDialogView {
 public:
  explicit MainWindow(MainWindowOptions options);
  ~MainWindow() override;

  // Creates the dialog and runs the window's initialisation. False when the
  // window must not open (its box has been shown).
  bool Create();
  // Shows the window and dispatches its messages until it has closed.
  int Run() { return RunMessageLoop(); }

  using MainDialogView::Window;
  MainPresenter& Presenter() { return *presenter_; }

 private:
  void OnCommand(int id, int code);

  // --- MainView: the modal dialogs --------------------------------------------
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    win32::ShowMessage(Window(), text, caption, icon);
  }
  bool AskYesNo(const std::string& text, const std::string& caption) override {
    return win32::AskYesNo(Window(), text, caption);
  }
  bool AskRange(uint32_t& start, uint32_t& end) override { return ShowRangeDialog(Window(), start, end); }
  bool ConfirmEeromErase() override { return ShowEraseWarning(Window()); }
  bool ChooseTable(std::string& path) override;
  void ShowAboutBox() override { ShowAboutDialog(Window()); }
  void ShowPortSearch() override { ShowPortSearchWait(Window()); }

  MainWindowOptions options_;
  BoxMessages messages_;
  std::unique_ptr<WindowPicture> picture_;
  std::unique_ptr<WindowRunView> runView_;
  // Its run reports to the controls: shut down first.
  std::unique_ptr<MainPresenter> presenter_;
};

}  // namespace tarnoset::win32
