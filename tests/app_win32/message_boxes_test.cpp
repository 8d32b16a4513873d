// The window's 是/否 question as a real message box under Wine: its buttons
// carry the program's texts, 否 is the default, and Esc answers 否.

#include "app_win32/message_boxes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "app_win32/window_picture.h"

namespace tarnoset::win32 {
namespace {

enum class Answer { kEscape, kEnter, kClickYes, kClickNo };

// What the box showed, and the answer given once it shows.
struct Seen {
  std::string yes, no, caption;
  Answer answer = Answer::kEscape;
  HWND box = nullptr;
};
Seen seen;
HHOOK hook = nullptr;

std::string Text(HWND window) {
  wchar_t text[128] = {};
  GetWindowTextW(window, text, 128);
  return Utf8(text);
}

LRESULT CALLBACK NoteBox(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE && seen.box == nullptr) seen.box = reinterpret_cast<HWND>(wParam);
  return CallNextHookEx(hook, code, wParam, lParam);
}

// Runs in the box's own message loop.
void CALLBACK AnswerWhenShown(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = seen.box;
  if (box == nullptr || !IsWindowVisible(box)) return;
  KillTimer(nullptr, timer);
  seen.yes = Text(GetDlgItem(box, IDYES));
  seen.no = Text(GetDlgItem(box, IDNO));
  seen.caption = Text(box);
  switch (seen.answer) {
    case Answer::kEscape: PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0); break;
    case Answer::kEnter: PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0); break;
    case Answer::kClickYes: PostMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0); break;
    case Answer::kClickNo: PostMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0); break;
  }
}

TEST(Question, AnswersYesOnlyForItsYesButton) {
  hook = SetWindowsHookExW(WH_CBT, &NoteBox, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  const struct {
    Answer answer;
    bool yes;
  } cases[] = {{Answer::kClickYes, true}, {Answer::kClickNo, false}, {Answer::kEscape, false}, {Answer::kEnter, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    seen = Seen{};
    seen.answer = c.answer;
    SetTimer(nullptr, 0, 10, &AnswerWhenShown);
    EXPECT_EQ(AskYesNo(nullptr, "操作正在进行，确认要停止并退出?", "警告！"), c.yes);
    EXPECT_EQ(seen.yes, "是");
    EXPECT_EQ(seen.no, "否");
    EXPECT_EQ(seen.caption, "警告！");
  }
  UnhookWindowsHookEx(hook);
}

}  // namespace
}  // namespace tarnoset::win32
