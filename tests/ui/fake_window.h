#pragma once
// A window for the presenter without any toolkit: it keeps what it was
// asked to draw, answers the dialogs and questions from queues the test
// fills (an unexpected one fails the test), and runs what the worker hands
// to the window's thread whenever the presenter dispatches events.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/main_view.h"

namespace tarnoset::test {

struct SeenMessage {
  std::string text;
  std::string caption;
  MessageIcon icon = MessageIcon::kNone;
};

class FakeWindow : public MainView {
 public:
  struct List {
    std::vector<std::string> entries;
    int selected = -1;
    std::string typed;  // what the user typed, "" when an entry is shown
  };

  void SetTitle(const std::string& t) override { title = t; }
  void ShowTexts(const WindowTexts& t) override { shown = t; }
  void SetStartCaption(const std::string& c) override { startCaption = c; }
  void SetEnabled(WindowControl c, bool on) override { enabled[c] = on; }
  void FocusStart() override { ++startFocused; }
  void SetEntries(WindowList l, const std::vector<std::string>& e) override {
    lists[l].entries = e;
    lists[l].selected = -1;
    lists[l].typed.clear();
  }
  void Select(WindowList l, int index) override {
    List& list = lists[l];
    list.selected = index >= 0 && index < static_cast<int>(list.entries.size()) ? index : -1;
    list.typed.clear();
  }
  int Selected(WindowList l) const override { return Get(l).typed.empty() ? Get(l).selected : -1; }
  int EntryCount(WindowList l) const override { return static_cast<int>(Get(l).entries.size()); }
  std::string ShownText(WindowList l) const override {
    const List& list = Get(l);
    if (!list.typed.empty()) return list.typed;
    return list.selected >= 0 ? list.entries[static_cast<size_t>(list.selected)] : std::string();
  }
  bool SerialChecked() const override { return serial; }
  void SetSerialChecked(bool on) override { serial = on; }
  void ClearGrid() override { ++gridCleared; }
  void SetBarRange(int, int maximum) override { barMaximum = maximum; }
  void SetBarPosition(int position) override { barPosition = position; }

  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    messages.push_back({text, caption, icon});
  }
  bool AskYesNo(const std::string& text, const std::string& caption) override {
    questions.push_back({text, caption, MessageIcon::kNone});
    if (yesNoAnswers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text;
      return false;
    }
    const bool yes = yesNoAnswers.front();
    yesNoAnswers.pop_front();
    return yes;
  }
  bool AskRange(uint32_t& start, uint32_t& end) override {
    rangeAskedWith = {start, end};
    if (!rangeAnswer) return false;
    start = rangeAnswer->first;
    end = rangeAnswer->second;
    return true;
  }
  bool ConfirmEeromErase() override {
    ++eeromWarnings;
    return eeromAnswer;
  }
  bool ChooseTable(std::string& path) override {
    tableDialogOpenedWith = path;
    if (!tableAnswer) return false;
    path = *tableAnswer;
    return true;
  }
  void ShowAboutBox() override { ++aboutShown; }
  void ShowPortSearch() override { ++portSearches; }

  void PumpEvents() override { RunPosted(); }
  void PumpUntil(const std::function<bool()>& done) override {
    while (!done()) {
      RunPosted();
      std::unique_lock lock(mutex_);
      posted_cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !posted_.empty(); });
    }
  }
  void RunOnWindowThread(const std::function<void()>& step) override {
    if (std::this_thread::get_id() == windowThread_) {
      step();
      return;
    }
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back([&] {
        step();
        std::lock_guard inner(mutex_);
        finished = true;
        done_cv_.notify_all();
      });
      posted_cv_.notify_all();
    }
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return finished; });
  }
  void PostToWindow(std::function<void()> step) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(step));
    posted_cv_.notify_all();
  }
  void RunFinished() override { ++runsFinished; }

  // The user types into a list's field.
  void Type(WindowList l, const std::string& text) { lists[l].typed = text; }
  bool Enabled(WindowControl c) const {
    const auto it = enabled.find(c);
    return it == enabled.end() || it->second;
  }

  std::string title;
  WindowTexts shown;
  std::string startCaption = "开始";
  std::map<WindowControl, bool> enabled;
  int startFocused = 0;
  std::map<WindowList, List> lists;
  bool serial = false;
  int gridCleared = 0;
  int barMaximum = 0;
  int barPosition = -1;
  std::vector<SeenMessage> messages;
  std::vector<SeenMessage> questions;
  std::deque<bool> yesNoAnswers;
  std::optional<std::pair<uint32_t, uint32_t>> rangeAskedWith;
  std::optional<std::pair<uint32_t, uint32_t>> rangeAnswer;
  int eeromWarnings = 0;
  bool eeromAnswer = false;
  std::optional<std::string> tableDialogOpenedWith;
  std::optional<std::string> tableAnswer;
  int aboutShown = 0;
  int portSearches = 0;
  int runsFinished = 0;

 private:
  const List& Get(WindowList l) const {
    static const List none;
    const auto it = lists.find(l);
    return it == lists.end() ? none : it->second;
  }
  void RunPosted() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        step = std::move(posted_.front());
        posted_.pop_front();
      }
      step();
    }
  }

  std::thread::id windowThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace tarnoset::test
