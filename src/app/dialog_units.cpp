/*
 * Chooses the dialog font, measures it, and turns template positions into pixels with the measured
 * base units. DialogFont() tries fonts in order of preference and always returns a 9-point font. A
 * DialogUnits built from the font in use then feeds PlaceControl(), which sets a widget's geometry
 * and names.
 */
#include "app/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <QWidget>

namespace tarnoset {
namespace {

constexpr int kDialogFontPoints = 9;

// MulDiv's rounding: the nearest integer, halves away from zero.
int Scale(int value, int numerator, int denominator) {
  // Widened before multiplying, so that the product cannot overflow an int. 6 * 1 / 4 gives (6 +
  // 2) / 4 = 2, and -6 * 1 / 4 gives (-6 - 2) / 4 = -2.
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

QFont DialogFont() {
  const QStringList installed = QFontDatabase::families();
  QString family;
  for (const QString& wanted : {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun")}) {
    if (installed.contains(wanted)) {
      family = wanted;
      break;
    }
  }
  if (family.isEmpty()) {
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& wanted : {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"),
                                  QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("AR PL UMing CN")}) {
      if (chinese.contains(wanted)) {
        family = wanted;
        break;
      }
    }
    if (family.isEmpty() && !chinese.isEmpty()) family = chinese.front();
  }
  QFont font;
  if (!family.isEmpty()) font.setFamily(family);
  font.setPointSize(kDialogFontPoints);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // letters / 26 is twice the average width, so adding 1 and halving rounds it: 340 pixels give
  // 13, then 14 / 2 = 7.
  baseX_ = (letters / 26 + 1) / 2;
  baseY_ = metrics.height();
  if (baseX_ < 1) baseX_ = 1;
  if (baseY_ < 1) baseY_ = 1;
}

int DialogUnits::X(int units) const { return Scale(units, baseX_, 4); }
int DialogUnits::Y(int units) const { return Scale(units, baseY_, 8); }

// Controls that share an edge in dialog units therefore share it in pixels. With a horizontal base
// of 7, x = 6 and width = 5 give X(11) - X(6) = 19 - 11 = 8, although X(5) alone is 9.
QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  // The corners are converted, not the size, as the dialog manager does.
  return QRect(X(x), Y(y), X(x + width) - X(x), Y(y + height) - Y(y));
}

QSize DialogUnits::Size(int width, int height) const { return QSize(X(width), Y(height)); }

void PlaceControl(QWidget* control, const DialogUnits& units, int x, int y, int width, int height,
                  const char* objectName, const QString& role, int id) {
  control->setGeometry(units.Rect(x, y, width, height));
  control->setObjectName(QString::fromLatin1(objectName));
  control->setAccessibleName(id > 0 ? QStringLiteral("%1 (%2)").arg(role).arg(id) : role);
  if (id > 0) control->setProperty("controlId", id);
}

}  // namespace tarnoset
