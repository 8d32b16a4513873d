#pragma once
// Pixels of a window or of the screen, and a PNG file of them: what the
// window tests look at and what the screenshot script keeps.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnoset::win32 {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> bgrx;  // row by row from the top, 0x00RRGGBB
  COLORREF At(int x, int y) const {
    const uint32_t p = bgrx[static_cast<size_t>(y) * width + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
};

// The client area of `window` as it paints itself into a memory bitmap
// (WM_PRINTCLIENT).
Pixels PrintClient(HWND window);
// What the screen shows now (the whole desktop).
Pixels CaptureScreen();
// An 8-bit RGB PNG; false when the file cannot be written.
bool WritePng(const Pixels& pixels, const std::string& path);

}  // namespace tarnoset::win32
