#pragma once
// The main window's progress bar (control 1004), painted by itself: the
// system progress bar stays its window and keeps range and position for
// the system, but every paint is ours. The done part in the bar colour, the
// rest in the button face, and a centred overlay in yellow, either the
// percentage or a text of its own. A position at or below the minimum, or
// above the maximum, paints the neutral empty bar without text.
//
// Every call on the window's thread.

#include <windows.h>

#include <string>

namespace tarnoset::win32 {

class ColorBar {
 public:
  ColorBar() = default;
  ~ColorBar() { Detach(); }
  ColorBar(const ColorBar&) = delete;
  ColorBar& operator=(const ColorBar&) = delete;

  // Takes over the painting of `control`, a progress bar.
  void Attach(HWND control);
  void Detach();
  HWND Window() const { return window_; }

  // Stores both ends and moves the position to the minimum.
  void SetRange(int minimum, int maximum);
  void SetPos(int position);
  void SetBarColor(COLORREF color);
  void SetBarText(const std::wstring& text);
  // Shows at the next repaint.
  void SetPercentText(bool on) { percentText_ = on; }

  int Position() const { return position_; }
  COLORREF BarColor() const { return barColor_; }
  static COLORREF TextColor() { return RGB(255, 255, 0); }
  // Where the fill ends on a bar `width` pixels wide (-1: the neutral bar),
  // and the overlay text ("" for none).
  int SplitX(int width) const;
  std::wstring OverlayText() const;

  // Paints the whole client rectangle of the control into `dc`.
  void Paint(HDC dc) const;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR self);
  bool InRange() const { return minimum_ < position_ && position_ <= maximum_; }
  void Repaint() const;

  HWND window_ = nullptr;
  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
  COLORREF barColor_ = RGB(0, 0, 200);
  bool percentText_ = false;
  std::wstring ownText_;
};

}  // namespace tarnoset::win32
