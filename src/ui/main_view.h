#pragma once
// What the main window's presenter asks of a window toolkit: draw texts,
// fill and read the four lists, enable controls, show the window's dialogs
// and boxes, and run the window's event loop while the presenter waits.
// Every call comes on the window's thread except RunOnWindowThread and
// PostToWindow, which the run's worker uses. Texts are UTF-8.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/message_sink.h"

namespace tarnoset {

// The window's text fields; the presenter changes them and has them drawn
// all at once (ShowTexts). The numbers are the template's control ids.
struct WindowTexts {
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

// The four drop-down lists, each with an edit field: typing into one leaves
// it without a selected entry (-1).
enum class WindowList { kPort, kBaud, kMode, kRange };

// The controls whose enabling the presenter rules (退出 is always enabled).
enum class WindowControl { kStart, kStop, kChoose, kSerial, kPortList, kBaudList, kModeList, kRangeList };

class MainView {
 public:
  virtual ~MainView() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void ShowTexts(const WindowTexts& texts) = 0;
  virtual void SetStartCaption(const std::string& caption) = 0;
  virtual void SetEnabled(WindowControl control, bool enabled) = 0;
  virtual void FocusStart() = 0;

  virtual void SetEntries(WindowList list, const std::vector<std::string>& entries) = 0;
  // -1 (or an index past the end) leaves the list without a selection.
  virtual void Select(WindowList list, int index) = 0;
  virtual int Selected(WindowList list) const = 0;
  virtual int EntryCount(WindowList list) const = 0;
  // What the list's field shows (an entry, or what the user typed).
  virtual std::string ShownText(WindowList list) const = 0;
  virtual bool SerialChecked() const = 0;
  virtual void SetSerialChecked(bool checked) = 0;

  // The block grid without rows or columns.
  virtual void ClearGrid() = 0;
  virtual void SetBarRange(int minimum, int maximum) = 0;
  virtual void SetBarPosition(int position) = 0;

  // Modal, each returns once it was closed.
  virtual void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
  // 是 and 否, 否 the default and Esc's answer; true for 是.
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
  // The range dialog, opened over `start` and `end`; true (with both set)
  // on its OK.
  virtual bool AskRange(uint32_t& start, uint32_t& end) = 0;
  // The warning before erasing the EEROM area; true on 是.
  virtual bool ConfirmEeromErase() = 0;
  // The partition table dialog over `path`; true (with `path` the one
  // chosen there) on its OK.
  virtual bool ChooseTable(std::string& path) = 0;
  virtual void ShowAboutBox() = 0;
  // The short wait before the port search.
  virtual void ShowPortSearch() = 0;

  // Dispatches the window's pending events once.
  virtual void PumpEvents() = 0;
  // Dispatches the window's events until `done` holds.
  virtual void PumpUntil(const std::function<bool()>& done) = 0;
  // From the worker: runs `step` on the window's thread and returns once it
  // is done (at once on the window's thread itself).
  virtual void RunOnWindowThread(const std::function<void()>& step) = 0;
  // From the worker: runs `step` on the window's thread later, after what
  // the worker has shown so far; dropped when the window is gone.
  virtual void PostToWindow(std::function<void()> step) = 0;
  // After the end of a run has restored the window.
  virtual void RunFinished() {}
};

}  // namespace tarnoset
