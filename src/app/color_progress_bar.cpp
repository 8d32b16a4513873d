#include "app/color_progress_bar.h"

#include <QPainter>
#include <QPalette>
#include <cmath>

namespace tarnoset {
namespace {

// A quotient truncated toward zero into [low, high]; a maximum of 0 (or a
// range that makes the quotient meaningless) clamps instead of overflowing.
int Truncated(double value, int low, int high) {
  if (std::isnan(value)) return low;
  if (value <= low) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

}  // namespace

ColorProgressBar::ColorProgressBar(QWidget* parent) : QProgressBar(parent) {
  backgroundColor_ = palette().color(QPalette::Button);
  // The whole rectangle is painted every time: no background erase.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setTextVisible(false);
  QProgressBar::setRange(minimum_, maximum_);
  QProgressBar::setValue(position_);
}

void ColorProgressBar::SetRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  position_ = minimum;
  QProgressBar::setRange(minimum, maximum);
  QProgressBar::setValue(minimum);
  update();
}

void ColorProgressBar::SetPos(int position) {
  position_ = position;
  QProgressBar::setValue(position);  // the accessible value; ignored out of range
  update();
}

void ColorProgressBar::SetBarColor(const QColor& color) {
  barColor_ = color;
  update();
}

void ColorProgressBar::SetBarText(const QString& text) {
  ownText_ = text;
  update();
}

void ColorProgressBar::SetPercentText(bool on) { percentText_ = on; }

int ColorProgressBar::SplitX(int width) const {
  if (!InRange()) return -1;
  // Divided by the maximum, not by the span of the range.
  return Truncated(static_cast<double>(position_) / maximum_ * width, 0, width);
}

QString ColorProgressBar::OverlayText() const {
  if (!InRange()) return QString();
  if (!percentText_) return ownText_;
  const int percent = Truncated(position_ * 100.0 / maximum_, -1000000, 1000000);
  return QStringLiteral("%1%").arg(percent);
}

void ColorProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  const int split = SplitX(w);
  if (split < 0) {
    painter.fillRect(0, 0, w, h, backgroundColor_);
    return;
  }
  painter.fillRect(0, 0, split, h, barColor_);
  painter.fillRect(split, 0, w - split, h, backgroundColor_);
  const QString text = OverlayText();
  if (!text.isEmpty()) {
    painter.setPen(textColor_);
    painter.drawText(QRect(0, 0, w, h), Qt::AlignCenter | Qt::TextSingleLine, text);
  }
}

}  // namespace tarnoset
