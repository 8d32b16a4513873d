#pragma once
// The look of every dialog of the program: the background red 150, green
// 169, blue 186 with black text, for the dialog and its static texts,
// check boxes, radio buttons and group boxes. A dialog procedure returns
// what DialogColor gives for the colour messages.

#include <windows.h>

namespace tarnoset::win32 {

inline constexpr COLORREF kDialogBackground = RGB(150, 169, 186);

// For WM_CTLCOLORDLG and WM_CTLCOLORSTATIC: the brush to paint with (the
// dialog procedure's answer); 0 for any other message.
INT_PTR DialogColor(UINT message, WPARAM wParam);

}  // namespace tarnoset::win32
