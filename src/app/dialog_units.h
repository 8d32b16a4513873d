#pragma once
// Dialog templates give positions in dialog units: a quarter of the dialog
// font's average character width across, an eighth of its height down. The
// windows are laid out from those numbers through the font they are shown
// in, so that they keep their proportions whatever font stands in for
// 9-point "宋体" and at any scale factor.

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace tarnoset {

// 9-point "宋体" when installed, else an installed font that has the
// Simplified Chinese glyphs (Noto Sans CJK SC first), else the default font.
QFont DialogFont();

class DialogUnits {
 public:
  // The base units of `font`: the average width of the 52 Latin letters
  // (rounded) and the font's line height, in pixels.
  explicit DialogUnits(const QFont& font);
  DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

  int BaseX() const { return baseX_; }
  int BaseY() const { return baseY_; }
  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;
  QSize Size(int width, int height) const;

 private:
  int baseX_;
  int baseY_;
};

// Puts a control of a template at its place and names it: the object name
// for tests and scripts, the accessible name (its role, with the template's
// control id when it has one) for assistive tools.
void PlaceControl(QWidget* control, const DialogUnits& units, int x, int y, int width, int height,
                  const char* objectName, const QString& role, int id = 0);

}  // namespace tarnoset
