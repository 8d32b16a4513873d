#include "app_win32/color_bar.h"

#include <commctrl.h>

#include <cmath>

namespace tarnoset::win32 {
namespace {

constexpr UINT_PTR kSubclassId = 0x54424152;  // one subclass per bar

// A quotient truncated toward zero into [low, high]; a maximum of 0 clamps
// instead of overflowing.
int Truncated(double value, int low, int high) {
  if (std::isnan(value) || value <= low) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

}  // namespace

void ColorBar::Attach(HWND control) {
  Detach();
  window_ = control;
  SetWindowSubclass(window_, &ColorBar::Proc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
  SetRange(minimum_, maximum_);
}

void ColorBar::Detach() {
  if (window_ != nullptr && IsWindow(window_)) RemoveWindowSubclass(window_, &ColorBar::Proc, kSubclassId);
  window_ = nullptr;
}

void ColorBar::SetRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  position_ = minimum;
  if (window_ != nullptr) {
    SendMessageW(window_, PBM_SETRANGE32, static_cast<WPARAM>(minimum), static_cast<LPARAM>(maximum));
    SendMessageW(window_, PBM_SETPOS, static_cast<WPARAM>(minimum), 0);
  }
  Repaint();
}

void ColorBar::SetPos(int position) {
  position_ = position;
  if (window_ != nullptr) SendMessageW(window_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  Repaint();
}

void ColorBar::SetBarColor(COLORREF color) {
  barColor_ = color;
  Repaint();
}

void ColorBar::SetBarText(const std::wstring& text) {
  ownText_ = text;
  Repaint();
}

int ColorBar::SplitX(int width) const {
  if (!InRange()) return -1;
  // Divided by the maximum, not by the span of the range.
  return Truncated(static_cast<double>(position_) / maximum_ * width, 0, width);
}

std::wstring ColorBar::OverlayText() const {
  if (!InRange()) return std::wstring();
  if (!percentText_) return ownText_;
  return std::to_wstring(Truncated(position_ * 100.0 / maximum_, -1000000, 1000000)) + L"%";
}

void ColorBar::Repaint() const {
  if (window_ != nullptr) InvalidateRect(window_, nullptr, FALSE);
}

void ColorBar::Paint(HDC dc) const {
  RECT client{};
  GetClientRect(window_, &client);
  const int w = client.right;
  const int h = client.bottom;
  const int split = SplitX(w);
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  if (split < 0) {
    FillRect(dc, &client, face);
    return;
  }
  HBRUSH bar = CreateSolidBrush(barColor_);
  const RECT done{0, 0, split, h};
  const RECT rest{split, 0, w, h};
  FillRect(dc, &done, bar);
  FillRect(dc, &rest, face);
  DeleteObject(bar);
  const std::wstring text = OverlayText();
  if (text.empty()) return;
  // The dialog's font, as the other controls of the window.
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(GetParent(window_), WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, TextColor());
  SetBkMode(dc, TRANSPARENT);
  RECT all = client;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &all,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (old != nullptr) SelectObject(dc, old);
}

LRESULT CALLBACK ColorBar::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self) {
  const auto* bar = reinterpret_cast<const ColorBar*>(self);
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the paint covers everything: no flicker
    // The themed control animates its own fill from a timer, drawing
    // outside WM_PAINT: it would paint over ours.
    case WM_TIMER: return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      bar->Paint(dc);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_PRINTCLIENT: bar->Paint(reinterpret_cast<HDC>(wParam)); return 0;
    default: break;
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace tarnoset::win32
