#pragma once
// The program-wide look: the dialog font and the dialog background colour
// (150, 169, 186) with black text, for the main window, every dialog and
// every message box.

#include <QColor>

class QApplication;

namespace tarnoset {

inline const QColor kDialogBackground{150, 169, 186};

void ApplyApplicationLook(QApplication& app);

}  // namespace tarnoset
