#pragma once
// The main window's rules, without a toolkit: initialisation, the lists and
// their handlers, what Start checks and in which order, the captions and
// messages, the read-back path and its confirmation, the enabling of the
// controls during and after a run, Stop, closing, the keys of debug mode and
// the settings file. A toolkit's dialog draws it through MainView and hands
// it the user's actions; the run itself goes through the presenter's run
// controller, which reports to the dialog's RunView.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/run_view.h"
#include "ptt/partition_table.h"
#include "run/run_controller.h"
#include "settings/settings_file.h"
#include "ui/main_view.h"

namespace tarnoset {

struct MainPresenterOptions {
  // FlashChip.ini, the settings file, upload_nand/ and dl_log.txt; ends in '/'.
  std::string programFolder;
  // The settings file is <programFolder><baseName>.ini.
  std::string programBaseName;
  // The wait dialog before the port search (tests that do not look at it
  // leave it out).
  bool showPortSearch = true;
  // The serial ports to list; the system's when empty.
  std::function<std::vector<std::string>()> listPorts;
  // The window's USB link: which backend reaches the handsets.
  std::string usbBackend;
};

// Keys the window hands over, from whatever control has the focus.
enum class WindowKey { kEscape, kEnter, kD, kN, kOther };

class MainPresenter {
 public:
  // `view` and `runView` outlive the presenter.
  MainPresenter(MainView& view, RunView& runView, MainPresenterOptions options);
  // A run still going is stopped and waited for.
  ~MainPresenter();
  MainPresenter(const MainPresenter&) = delete;
  MainPresenter& operator=(const MainPresenter&) = delete;

  // The window's initialisation. False when the window must not open
  // (FlashChip.ini unreadable: its box has been shown, and the settings
  // will not be written).
  bool Initialise();

  // --- The handlers -------------------------------------------------------
  void Start();
  void Stop();
  void SelectPtt();
  void ModeChange();
  void RangeChange();
  void ShowAbout() { view_.ShowAboutBox(); }
  // Every way of closing. During a run the user is asked first: 否 keeps the
  // run going (false, nothing else happens), 是 stops it and waits for its
  // end. Then the settings are saved and `closeWindow` closes the window.
  bool Close(const std::function<void()>& closeWindow);
  // True when the key is the window's and must go no further: during a run
  // Esc and Enter do nothing (they would close the window or press a
  // focused button). Ctrl+D switches debug mode on, Ctrl+N off.
  bool KeyPressed(WindowKey key, bool control);

  // Stops a run still going and waits for its end (before the window goes).
  void Shutdown();

  // --- What the window's run view and the tests reach ---------------------
  WindowTexts& Texts() { return texts_; }
  // Draws every text field at once.
  void Refresh() { view_.ShowTexts(texts_); }
  PartitionTable& Table() { return table_; }
  // From Start until the end of the run has restored the window.
  bool RunActive() const { return runActive_; }
  bool DebugMode() const { return debugMode_; }
  uint32_t RangeStart() const { return rangeStart_; }
  uint32_t RangeEnd() const { return rangeEnd_; }
  const std::string& RememberedPttPath() const { return rememberedPttPath_; }
  const RunController& Controller() const { return controller_; }

  static const char* PlainTitle();

 private:
  // The settings file and the partition table parser show their boxes
  // through the view.
  class ViewMessages : public MessageSink {
   public:
    explicit ViewMessages(MainView& view) : view_(view) {}
    void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
      view_.ShowMessage(text, caption, icon);
    }

   private:
    MainView& view_;
  };

  void FillPortList();
  void ClearGrid();
  void SetRunningControls(bool running);
  void FinishRun();
  void WaitForRunEnd();
  SettingsModel ModelFromView() const;
  void ApplyModelLists(const SettingsModel& model, bool withRange);
  void Load();
  void Save();
  SettingsLocation Location() const { return {options_.programFolder, options_.programBaseName}; }

  MainView& view_;
  MainPresenterOptions options_;
  ViewMessages messages_;
  WindowTexts texts_;
  // The table as last parsed (by Start or in the partition table dialog).
  PartitionTable table_;
  std::string rememberedPttPath_;
  uint32_t rangeStart_ = 0;
  uint32_t rangeEnd_ = 0;
  bool debugMode_ = false;
  bool initFailed_ = false;
  bool closing_ = false;
  bool runActive_ = false;
  // Last: destroyed first, while what its run reports to still exists.
  RunController controller_;
};

}  // namespace tarnoset
