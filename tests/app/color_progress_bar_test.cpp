// The painted progress bar, pixel by pixel.

#include "app/color_progress_bar.h"

#include <gtest/gtest.h>

#include <QImage>

#include "app/app_test_support.h"

namespace tarnoset::test {
namespace {

// Renders the bar into an image without showing it, then compares pixels with the expected colours
// and with the split column the widget reports. Tests that paint set range, position, colour and
// text first and then call Paint, which forces the fixed size. The expected split columns hold
// only for that width of 164. Colours are matched exactly, so a blended pixel at the edge of a
// letter counts as neither text nor fill.
constexpr int kWidth = 164;
constexpr int kHeight = 20;

QImage Paint(ColorProgressBar& bar) {
  bar.resize(kWidth, kHeight);
  // The conversion gives a known pixel format with 8 bits a channel, whatever the platform's
  // pixmaps use, so colours can be compared for equality.
  return bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The first column (on the top row, above any text) that is not `color`.
int FillEnd(const QImage& image, const QColor& color) {
  for (int x = 0; x < image.width(); ++x) {
    if (QColor(image.pixel(x, 0)) != color) return x;
  }
  return image.width();
}

// One exact match anywhere is enough, and a false result means the whole image was searched.
bool HasColor(const QImage& image, const QColor& color) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (QColor(image.pixel(x, y)) == color) return true;
    }
  }
  return false;
}

class ColorProgressBarTest : public ::testing::Test {
 protected:
  ColorProgressBarTest() { EnsureApplication(); }
};

TEST_F(ColorProgressBarTest, SplitIsPositionOverMaximumTimesWidthTruncated) {
  struct Case {
    int minimum, maximum, position, split;
  };
  const Case cases[] = {
      {0, 100, 6, 9},      // 9.84
      {0, 100, 1, 1},      // 1.64
      {0, 100, 99, 162},   // 162.36
      {0, 100, 100, 164},  //
      {0, 3, 1, 54},       // 54.67
      {10, 20, 15, 123},   // by the maximum, not the span: 15 / 20 * 164
  };
  // The split is both the number of filled columns and the index of the first unfilled one:
  // position 6 gives 6 * 164 / 100 = 9.84, so columns 0 to 8 are filled and column 9 is
  // background.
  for (const Case& c : cases) {
    ColorProgressBar bar;
    bar.SetRange(c.minimum, c.maximum);
    bar.SetPos(c.position);
    bar.SetBarColor(QColor(0, 0, 255));
    const QImage image = Paint(bar);
    EXPECT_EQ(bar.SplitX(kWidth), c.split) << c.position << "/" << c.maximum;
    EXPECT_EQ(FillEnd(image, QColor(0, 0, 255)), c.split) << c.position << "/" << c.maximum;
    // At a full bar the split equals the width, and reading that column would be outside the
    // image.
    if (c.split < kWidth) {
      EXPECT_EQ(QColor(image.pixel(c.split, 0)), bar.BackgroundColor());
    }
  }
}

TEST_F(ColorProgressBarTest, FullGreenBarWithYellowPercentage) {
  ColorProgressBar bar;
  bar.SetRange(0, 100);
  bar.SetPercentText(true);
  bar.SetBarColor(QColor(11, 212, 11));
  bar.SetPos(100);
  const QImage image = Paint(bar);
  EXPECT_EQ(bar.OverlayText(), QStringLiteral("100%"));
  EXPECT_EQ(FillEnd(image, QColor(11, 212, 11)), kWidth);
  // FillEnd looks at the top row only, so the opposite corner shows that the fill covers the full
  // height.
  EXPECT_EQ(QColor(image.pixel(kWidth - 1, kHeight - 1)), QColor(11, 212, 11));
  EXPECT_TRUE(HasColor(image, QColor(255, 255, 0))) << "no yellow text";
  // The text is centred: no yellow near the ends.
  for (int y = 0; y < kHeight; ++y) {
    EXPECT_NE(QColor(image.pixel(2, y)), QColor(255, 255, 0));
    EXPECT_NE(QColor(image.pixel(kWidth - 3, y)), QColor(255, 255, 0));
  }
}

// 1 of 3 is 33.33 percent, shown as 33. The percentage is switched off before the own text is set,
// and a null string then leaves no text at all.
TEST_F(ColorProgressBarTest, PercentageTruncatesAndOwnTextReplacesIt) {
  ColorProgressBar bar;
  bar.SetRange(0, 3);
  bar.SetPos(1);
  bar.SetPercentText(true);
  EXPECT_EQ(bar.OverlayText(), QStringLiteral("33%"));
  bar.SetPercentText(false);
  bar.SetBarText(QStringLiteral("G"));
  EXPECT_EQ(bar.OverlayText(), QStringLiteral("G"));
  bar.SetBarText(QString());
  EXPECT_EQ(bar.OverlayText(), QString());
}

// The percentage is switched on here, yet a position of 0, below 0 or above the maximum shows
// neither fill nor text.
TEST_F(ColorProgressBarTest, OutOfRangePositionsPaintTheNeutralBar) {
  for (int position : {0, -5, 101}) {
    ColorProgressBar bar;
    bar.SetRange(0, 100);
    bar.SetPercentText(true);
    bar.SetBarColor(QColor(255, 0, 0));
    bar.SetPos(position);
    const QImage image = Paint(bar);
    EXPECT_EQ(bar.OverlayText(), QString()) << position;
    EXPECT_FALSE(HasColor(image, QColor(255, 0, 0))) << position;
    EXPECT_FALSE(HasColor(image, QColor(255, 255, 0))) << position;
    EXPECT_EQ(QColor(image.pixel(kWidth / 2, kHeight / 2)), bar.BackgroundColor()) << position;
  }
  // A maximum of 0 with a negative minimum must not divide by zero.
  ColorProgressBar bar;
  // The split divides by the maximum, so position 0 with maximum 0 would be 0 / 0.
  bar.SetRange(-10, 0);
  bar.SetPercentText(true);
  bar.SetPos(0);
  EXPECT_GE(bar.SplitX(kWidth), 0);
  Paint(bar);
}

// 50 / 100 * 164 = 82 columns in both colours; the position is not set again in between.
TEST_F(ColorProgressBarTest, ColourChangeRepaintsAtTheSamePosition) {
  ColorProgressBar bar;
  bar.SetRange(0, 100);
  bar.SetPos(50);
  bar.SetBarColor(QColor(0, 0, 255));
  EXPECT_EQ(FillEnd(Paint(bar), QColor(0, 0, 255)), 82);
  bar.SetBarColor(QColor(255, 0, 0));
  EXPECT_EQ(bar.Position(), 50);
  EXPECT_EQ(FillEnd(Paint(bar), QColor(255, 0, 0)), 82);
}

}  // namespace
}  // namespace tarnoset::test
