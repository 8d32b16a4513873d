#pragma once
// The main window in Qt: its widgets in the template's dialog units, and
// the window's presenter drawn on them. The rules (Start, Stop, the lists,
// closing, the keys, the settings) are the presenter's; this class draws,
// shows the dialogs and boxes, and hands the user's actions on. The run's
// worker changes the window only through the window's run view, on this
// thread.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/message_boxes.h"
#include "app/window_run_view.h"
#include "ui/main_presenter.h"
#include "ui/main_view.h"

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
  // The USB link's backend (usb_backends.h); this machine's own USB when
  // empty. Set by programs that drive the window, such as a benchmark
  // against an emulated handset; the user never chooses it.
  std::string usbBackend;
};

class MainDialog : public QDialog, private MainView {
  Q_OBJECT
 public:
  // The window's text fields. Handlers and the run change them; Refresh
  // copies all of them into their controls at once.
  using TextFields = WindowTexts;

  explicit MainDialog(MainDialogOptions options = {}, QWidget* parent = nullptr);
  ~MainDialog() override;

  // The window's initialisation. False when the window must not open
  // (FlashChip.ini unreadable: its box has been shown, and the settings
  // will not be written).
  bool Initialise();

  // Every way of closing (退出, Enter, Esc, the close box) ends here; see
  // MainPresenter::Close.
  void done(int result) override;

  // --- The handlers -------------------------------------------------------
  void Start() { presenter_->Start(); }
  void Stop() { presenter_->Stop(); }
  void SelectPtt() { presenter_->SelectPtt(); }
  void ModeChange() { presenter_->ModeChange(); }
  void RangeChange() { presenter_->RangeChange(); }
  void ShowAbout() { presenter_->ShowAbout(); }

  // --- What the view and the tests reach ---------------------------------
  TextFields& Fields() { return presenter_->Texts(); }
  void RefreshFromFields() { presenter_->Refresh(); }
  ColorProgressBar& Bar() { return *bar_; }
  BlockGridWidget& Grid() { return *grid_; }
  PartitionTableDialog& TableDialog() { return *tableDialog_; }
  bool RunActive() const { return presenter_->RunActive(); }
  bool DebugMode() const { return presenter_->DebugMode(); }
  uint32_t RangeStart() const { return presenter_->RangeStart(); }
  uint32_t RangeEnd() const { return presenter_->RangeEnd(); }
  const std::string& RememberedPttPath() const { return presenter_->RememberedPttPath(); }
  const RunController& Controller() const { return presenter_->Controller(); }
  // The run view, for its counts (benchmarks).
  const WindowRunView& View() const { return view_; }

  static QString PlainTitle();

 signals:
  // After the end of a run restored the controls.
  void runFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void CreateControls();
  DropList& ListOf(WindowList list) const;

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
  void SetBarRange(int minimum, int maximum) override;
  void SetBarPosition(int position) override;
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  bool AskRange(uint32_t& start, uint32_t& end) override;
  bool ConfirmEeromErase() override;
  bool ChooseTable(std::string& path) override;
  void ShowAboutBox() override;
  void ShowPortSearch() override;
  void PumpEvents() override;
  void PumpUntil(const std::function<bool()>& done) override;
  void RunOnWindowThread(const std::function<void()>& step) override;
  void PostToWindow(std::function<void()> step) override;
  void RunFinished() override { emit runFinished(); }

  WidgetMessageSink messages_;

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
  // Its run reports to the widgets above; shut down first in the destructor.
  std::unique_ptr<MainPresenter> presenter_;
  std::unique_ptr<PartitionTableDialog> tableDialog_;
};

}  // namespace tarnoset
