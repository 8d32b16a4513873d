#pragma once
// The main window's progress bar, painted by itself: the done part in the
// bar colour, the rest in the button face, and a centred overlay in yellow,
// either the percentage or a text of its own. A position at or below the
// minimum, or above the maximum, paints the neutral empty bar.
//
// The engine drives it through the window's view; every call happens on the
// window's thread.

#include <QColor>
#include <QProgressBar>
#include <QString>

namespace tarnoset {

class ColorProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit ColorProgressBar(QWidget* parent = nullptr);

  // Stores both ends and moves the position to the minimum.
  void SetRange(int minimum, int maximum);
  void SetPos(int position);
  void SetBarColor(const QColor& color);
  void SetBarText(const QString& text);
  // Shows at the next repaint.
  void SetPercentText(bool on);

  int Minimum() const { return minimum_; }
  int Maximum() const { return maximum_; }
  int Position() const { return position_; }
  QColor BarColor() const { return barColor_; }
  QColor BackgroundColor() const { return backgroundColor_; }
  bool PercentText() const { return percentText_; }
  QString BarText() const { return ownText_; }

  // Where the fill ends on a bar `width` pixels wide, and the overlay text;
  // -1 and "" for the neutral bar.
  int SplitX(int width) const;
  QString OverlayText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool InRange() const { return minimum_ < position_ && position_ <= maximum_; }

  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
  QColor barColor_{0, 0, 200};
  QColor backgroundColor_;
  QColor textColor_{255, 255, 0};
  bool percentText_ = false;
  QString ownText_;
};

}  // namespace tarnoset
