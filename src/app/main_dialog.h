#pragma once
// The main window: the partition table file, the link and its port, the
// baud rate, the work mode and its range, Start and Stop, the block grid,
// the progress bar and the status lines. One run at a time goes through the
// window's run controller; the worker changes the window only through the
// window's view, on this thread.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/message_boxes.h"
#include "app/window_run_view.h"
#include "run/run_controller.h"
#include "settings/settings_file.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarnoset {

class BlockGridWidget;
class ColorProgressBar;
class DropList;
class PartitionTableDialog;

struct MainDialogOptions {
  // The wait dialog before the port search (tests that do not look at it
  // leave it out).
  bool showPortSearch = true;
  // The port search; the system's serial ports when empty.
  std::function<std::vector<std::string>()> listPorts;
};

class MainDialog : public QDialog {
  Q_OBJECT
 public:
  // The window's text fields. Handlers and the run change them; Refresh
  // copies all of them into their controls at once.
  struct TextFields {
    std::string status;      // 1003
    std::string pttPath;     // 1008
    std::string chip;        // 1010
    std::string elapsed;     // 1012
    std::string version;     // 1031
    std::string rangeLabel;  // 1039
    std::string startLabel;  // 1064
    std::string endLabel;    // 1065
    std::string startValue;  // 1066
    std::string endValue;    // 1067
  };

  explicit MainDialog(MainDialogOptions options = {}, QWidget* parent = nullptr);
  ~MainDialog() override;

  // The window's initialisation. False when the window must not open
  // (FlashChip.ini unreadable: its box has been shown, and the settings
  // will not be written).
  bool Initialise();

  // Every way of closing (退出, Enter, Esc, the close box) ends here; then
  // the settings are saved. During a run Esc and Enter do nothing, and 退出
  // and the close box ask first: 否 keeps the run going, 是 stops it and
  // waits for its end before the window closes.
  void done(int result) override;

  // --- The handlers -------------------------------------------------------
  void Start();
  void Stop();
  void SelectPtt();
  void ModeChange();
  void RangeChange();
  void ShowAbout();

  // --- What the view and the tests reach ---------------------------------
  TextFields& Fields() { return fields_; }
  void RefreshFromFields();
  ColorProgressBar& Bar() { return *bar_; }
  BlockGridWidget& Grid() { return *grid_; }
  PartitionTableDialog& TableDialog() { return *tableDialog_; }
  // From Start until FinishRun has restored the window.
  bool RunActive() const { return runActive_; }
  bool DebugMode() const { return debugMode_; }
  uint32_t RangeStart() const { return rangeStart_; }
  uint32_t RangeEnd() const { return rangeEnd_; }
  const std::string& RememberedPttPath() const { return rememberedPttPath_; }
  const RunController& Controller() const { return controller_; }
  // The run view, for its counts (benchmarks).
  const WindowRunView& View() const { return view_; }

  static QString PlainTitle();

 signals:
  // After FinishRun restored the controls.
  void runFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void CreateControls();
  void FillPortList();
  void ClearGrid();
  void SetRunningControls(bool running);
  void FinishRun();
  // Dispatches the window's events until `finished` holds.
  void PumpUntil(const std::function<bool()>& finished);
  void WaitForRunEnd();
  SettingsModel ModelFromWidgets() const;
  void ApplyModelLists(const SettingsModel& model, bool withRange);
  void Load();
  void Save();
  void Box(const std::string& text, const std::string& caption, MessageIcon icon = MessageIcon::kNone);

  MainDialogOptions options_;
  WidgetMessageSink messages_;
  std::unique_ptr<PartitionTableDialog> tableDialog_;
  TextFields fields_;
  std::string rememberedPttPath_;
  uint32_t rangeStart_ = 0;
  uint32_t rangeEnd_ = 0;
  bool debugMode_ = false;
  bool initFailed_ = false;
  bool closing_ = false;
  bool runActive_ = false;

  // Controls, by template id.
  QLabel* pttPath_ = nullptr;        // 1008
  QPushButton* choose_ = nullptr;    // 1007
  BlockGridWidget* grid_ = nullptr;  // 1029
  QCheckBox* serial_ = nullptr;      // 1074
  DropList* portList_ = nullptr;     // 1000
  DropList* baudList_ = nullptr;     // 1021
  DropList* modeList_ = nullptr;     // 1022
  DropList* rangeList_ = nullptr;    // 1023
  QLabel* rangeLabel_ = nullptr;     // 1039
  QLabel* startLabel_ = nullptr;     // 1064
  QLabel* startValue_ = nullptr;     // 1066
  QLabel* endLabel_ = nullptr;       // 1065
  QLabel* endValue_ = nullptr;       // 1067
  QLabel* elapsed_ = nullptr;        // 1012
  ColorProgressBar* bar_ = nullptr;  // 1004
  QLabel* chip_ = nullptr;           // 1010
  QLabel* status_ = nullptr;         // 1003
  QLabel* version_ = nullptr;        // 1031
  QPushButton* start_ = nullptr;     // 1001
  QPushButton* stop_ = nullptr;      // 1002
  QPushButton* exit_ = nullptr;      // 1

  WindowRunView view_;
  // Last: destroyed first, while the widgets its run reports to still exist.
  RunController controller_;
};

}  // namespace tarnoset
