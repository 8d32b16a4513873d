/*
 * Builds three fixed-size dialogs whose controls are placed in dialog units taken from each
 * dialog's own font. The About and warning boxes wait for a button and end through accept or
 * reject. The port wait has no button: showing it starts a timer, and the timer's first tick does
 * the whole count and then accepts. Child widgets belong to their dialog as Qt parent.
 */
#include "app/small_dialogs.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "app/dialog_units.h"

namespace tarnoset {
namespace {

// The delay gives the event loop a chance to paint the new dialog before Count blocks it; the
// count then takes at least 16 x 10 = 160 ms.
constexpr int kPortSearchStartMs = 20;
constexpr int kPortSearchCount = 16;
constexpr int kPortSearchStepMs = 10;

// Position and size are dialog units, not pixels. The parent owns the label, so the returned
// pointer is valid as long as the dialog lives.
QLabel* AddLabel(QWidget* parent, const DialogUnits& du, const QString& text, int x, int y, int w, int h,
                 const char* name) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  PlaceControl(label, du, x, y, w, h, name, text);
  return label;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  const DialogUnits du(font());
  setWindowTitle(QStringLiteral("关于 Tarnoset"));
  setObjectName(QStringLiteral("aboutDialog"));
  setFixedSize(du.Size(235, 100));
  auto* icon = new QLabel(this);
  icon->setPixmap(QApplication::windowIcon().pixmap(du.X(21), du.Y(20)));
  PlaceControl(icon, du, 11, 10, 21, 20, "icon", QStringLiteral("Icon"));
  AddLabel(this, du, QStringLiteral("Tarnoset(中文版) 7.03"), 40, 10, 185, 10, "version");
  AddLabel(this, du, QStringLiteral("支持 FLASH:"), 40, 26, 185, 10, "supported");
  AddLabel(this, du, QStringLiteral("SAMSUNG: K9F1G08R0A, K9F2G08R0A"), 40, 38, 185, 10, "samsung");
  AddLabel(this, du, QStringLiteral("ST(Large Page): NAND01GR3B2B, NAND02GR3B2B"), 40, 50, 185, 10, "stLarge");
  AddLabel(this, du, QStringLiteral("ST(Small Page): NAND256R3A, NAND512R3A"), 40, 62, 185, 10, "stSmall");
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  PlaceControl(close, du, 178, 80, 50, 14, "closeButton", QStringLiteral("Close"), 1);
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

EraseWarningDialog::EraseWarningDialog(QWidget* parent) : QDialog(parent) {
  const DialogUnits du(font());
  setWindowTitle(QStringLiteral("警告！"));
  setObjectName(QStringLiteral("eraseWarningDialog"));
  setFixedSize(du.Size(230, 92));
  QLabel* note =
      AddLabel(this, du, QStringLiteral("注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！"),
               10, 8, 210, 40, "note");
  note->setWordWrap(true);
  AddLabel(this, du, QStringLiteral("确认要擦除?"), 10, 52, 210, 10, "question");
  auto* yes = new QPushButton(QStringLiteral("是"), this);
  PlaceControl(yes, du, 50, 70, 50, 14, "yesButton", QStringLiteral("Yes"), 1);
  yes->setDefault(true);
  auto* no = new QPushButton(QStringLiteral("否"), this);
  PlaceControl(no, du, 130, 70, 50, 14, "noButton", QStringLiteral("No"), 2);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  // Esc and closing the window also end in reject, as QDialog does by itself.
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

PortSearchDialog::PortSearchDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  const DialogUnits du(font());
  setObjectName(QStringLiteral("portSearchDialog"));
  setFixedSize(du.Size(180, 36));
  AddLabel(this, du, QStringLiteral("搜索计算机可用的串口，请等待:"), 10, 13, 130, 10, "searching");
  number_ = AddLabel(this, du, QString(), 142, 13, 30, 10, "number");
  number_->setProperty("controlId", 1030);
  number_->setAccessibleName(QStringLiteral("Count (1030)"));
  timer_ = new QTimer(this);
  timer_->setInterval(kPortSearchStartMs);
  connect(timer_, &QTimer::timeout, this, &PortSearchDialog::Count);
}

// Started here and not in the constructor, so the delay counts from the showing; showing the
// dialog again repeats the count.
void PortSearchDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  timer_->start();
}

void PortSearchDialog::Count() {
  // A QTimer repeats by default; stopped here, it fires once per showing.
  timer_->stop();
  for (int n = 1; n <= kPortSearchCount; ++n) {
    lastNumber_ = n;
    number_->setText(QString::number(n));
    // The event loop does not run during this loop, so an ordinary update would stay invisible;
    // repaint draws each number at once.
    number_->repaint();
    QThread::msleep(kPortSearchStepMs);
  }
  accept();
}

}  // namespace tarnoset
