// The Win32 window's run view on real windows: a worker's events are queued
// without waiting for the window, drawn on the window's thread in order and
// in batches, and a message box from the worker waits until the events
// before it are drawn and the box is closed.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_win32/control_ids.h"
#include "app_win32/window_picture.h"
#include "app_win32/window_run_view.h"
#include "app_win32/window_thread.h"

namespace tarnoset::win32 {
namespace {

// A window of the test's thread that takes the run view's wake-ups, with
// the main template's bar and grid.
class RunWindow {
 public:
  RunWindow() {
    window_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, &Proc,
                                 reinterpret_cast<LPARAM>(this));
    if (window_ == nullptr) return;
    bar_.Attach(GetDlgItem(window_, IDC_PROGRESS));
    grid_.Attach(GetDlgItem(window_, IDC_GRID));
    thread_.Bind(window_);
  }
  ~RunWindow() {
    thread_.Unbind();
    bar_.Detach();
    if (window_ != nullptr) DestroyWindow(window_);
  }
  HWND Window() const { return window_; }
  WindowThread& Thread() { return thread_; }
  WindowPicture& Picture() { return picture_; }
  WindowTexts& Texts() { return texts_; }
  ColorBar& Bar() { return bar_; }
  int Refreshes() const { return refreshes_; }

  // Dispatches until `done` holds (at most `ms`).
  template <typename Done>
  bool PumpUntil(Done done, DWORD ms = 10000) {
    const DWORD until = GetTickCount() + ms;
    while (!done()) {
      if (static_cast<LONG>(GetTickCount() - until) > 0) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
  }

 private:
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    }
    auto* self = reinterpret_cast<RunWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    if (message == kRunStepsMessage && self != nullptr) {
      self->thread_.RunQueued();
      return TRUE;
    }
    return FALSE;
  }

  HWND window_ = nullptr;
  ColorBar bar_;
  BlockGridView grid_;
  WindowThread thread_;
  WindowTexts texts_;
  int refreshes_ = 0;
  WindowPicture picture_{{&bar_, &grid_, [this]() -> WindowTexts& { return texts_; }, [this] { ++refreshes_; },
                          [this] { return window_; }}};
};

TEST(WindowRunView, AWorkersEventsAreQueuedWithoutWaitingAndDrawnInOrderInFewBatches) {
  RunWindow window;
  ASSERT_NE(window.Window(), nullptr);
  WindowRunView view(window.Thread(), window.Picture());
  RunEventSink* sink = view.OwnRenderer(LinkKind::kSerial);
  ASSERT_NE(sink, nullptr);

  // The window's thread does not dispatch while the worker reports: the
  // worker must get through all of it.
  constexpr int kEvents = 2000;
  std::thread worker([sink] {
    sink->OnBlockGrid({kEvents, 0x20000});
    sink->OnPhase({RunPhase::kPartition, 1, 1});
    for (int b = 0; b < kEvents; ++b) sink->OnBlock({b, BlockResult::kProgrammed});
    for (int p = 1; p <= 100; ++p) sink->OnBar({BarChange::kPosition, p});
    sink->OnStatus("第一");
    sink->OnStatus("第二");
  });
  worker.join();
  EXPECT_EQ(window.Texts().status, "");  // nothing drawn yet
  EXPECT_LE(window.Thread().WakeUps(), 2);

  ASSERT_TRUE(window.PumpUntil([&] { return window.Texts().status == "第二"; }));
  EXPECT_EQ(window.Bar().Position(), 100);
  EXPECT_EQ(view.GridRows(), kEvents + 1);
  EXPECT_EQ(window.Picture().GridRows(), kEvents + 1);
}

TEST(WindowRunView, AWorkersMessageBoxComesAfterTheEventsBeforeItAndWaitsForItsClose) {
  RunWindow window;
  ASSERT_NE(window.Window(), nullptr);
  WindowRunView view(window.Thread(), window.Picture());
  RunEventSink* sink = view.OwnRenderer(LinkKind::kSerial);

  // The box is closed as soon as it comes up; what the window showed then
  // is kept.
  static std::string statusAtBox;
  static WindowTexts* texts = nullptr;
  static HHOOK hook = nullptr;
  texts = &window.Texts();
  statusAtBox = "(no box)";
  hook = SetWindowsHookExW(
      WH_CBT,
      [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (code == HCBT_ACTIVATE) {
          statusAtBox = texts->status;
          PostMessageW(reinterpret_cast<HWND>(wParam), WM_COMMAND, IDOK, 0);
        }
        return CallNextHookEx(hook, code, wParam, lParam);
      },
      nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);

  std::atomic<bool> boxClosed{false};
  std::thread worker([&] {
    sink->OnStatus("写入失败");
    view.ShowMessageBox("写入失败", "错误");
    boxClosed = true;
    sink->OnStatus("之后");
  });
  EXPECT_TRUE(window.PumpUntil([&] { return window.Texts().status == "之后"; }));
  worker.join();
  UnhookWindowsHookEx(hook);
  EXPECT_TRUE(boxClosed);
  EXPECT_EQ(statusAtBox, "写入失败");
}

TEST(WindowRunView, StepsQueuedWhenTheWindowGoesAreDropped) {
  auto window = std::make_unique<RunWindow>();
  ASSERT_NE(window->Window(), nullptr);
  bool ran = false;
  std::thread worker([&] { window->Thread().Post([&] { ran = true; }); });
  worker.join();
  window.reset();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarnoset::win32
