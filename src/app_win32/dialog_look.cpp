#include "app_win32/dialog_look.h"

namespace tarnoset::win32 {

INT_PTR DialogColor(UINT message, WPARAM wParam) {
  // One brush for the program's life, as a system colour brush would be.
  static const HBRUSH background = CreateSolidBrush(kDialogBackground);
  if (message != WM_CTLCOLORDLG && message != WM_CTLCOLORSTATIC) return 0;
  HDC dc = reinterpret_cast<HDC>(wParam);
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkColor(dc, kDialogBackground);
  return reinterpret_cast<INT_PTR>(background);
}

}  // namespace tarnoset::win32
