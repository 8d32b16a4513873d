/*
 * Asks for a start and an end address in hex and hands them back through Start() and End(). The
 * constructor lays out the controls and routes OK to the overridden accept(), which parses both
 * edits, stores the results and closes the dialog only if their order is right. Cancel goes
 * straight to reject() and parses nothing.
 */
#include "app/range_dialog.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/dialog_units.h"
#include "app/message_boxes.h"
#include "ptt/table_text.h"

namespace tarnoset {

RangeDialog::RangeDialog(QWidget* parent) : QDialog(parent) {
  const DialogUnits du(font());
  setObjectName(QStringLiteral("rangeDialog"));
  setWindowTitle(QString());
  setFixedSize(du.Size(239, 105));

  auto* group = new QGroupBox(QStringLiteral("输入地址或块"), this);
  PlaceControl(group, du, 7, 7, 225, 69, "group", QStringLiteral("输入地址或块"));
  // The controls are the dialog's children, as in the template: the group
  // box only frames them.
  auto* address = new QRadioButton(QStringLiteral("地址"), this);
  PlaceControl(address, du, 18, 25, 40, 14, "addressRadio", QStringLiteral("Address"), 1069);
  address->setChecked(true);
  auto* block = new QRadioButton(QStringLiteral("块"), this);
  PlaceControl(block, du, 18, 50, 40, 14, "blockRadio", QStringLiteral("Block"), 1070);
  block->setEnabled(false);

  auto* startLabel = new QLabel(QStringLiteral("开始：  0X"), this);
  PlaceControl(startLabel, du, 69, 25, 43, 14, "startLabel", QStringLiteral("开始：  0X"));
  startEdit_ = new QLineEdit(this);
  PlaceControl(startEdit_, du, 112, 25, 108, 14, "startEdit", QStringLiteral("Start address"), 1067);
  auto* endLabel = new QLabel(QStringLiteral("结束：  0X"), this);
  PlaceControl(endLabel, du, 69, 50, 43, 14, "endLabel", QStringLiteral("结束：  0X"));
  endEdit_ = new QLineEdit(this);
  PlaceControl(endEdit_, du, 112, 50, 108, 14, "endEdit", QStringLiteral("End address"), 1068);
  startLabel->setBuddy(startEdit_);
  endLabel->setBuddy(endEdit_);

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  PlaceControl(ok, du, 44, 84, 50, 14, "okButton", QStringLiteral("OK"), 1);
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  PlaceControl(cancel, du, 145, 84, 50, 14, "cancelButton", QStringLiteral("Cancel"), 2);
  connect(ok, &QPushButton::clicked, this, &RangeDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Keeps the frame beneath its sibling controls, which lie in the same area, so it cannot cover
  // them or take their clicks.
  group->lower();
}

void RangeDialog::accept() {
  const uint32_t start = ParseHexAddress(startEdit_->text().toStdString());
  const uint32_t end = ParseHexAddress(endEdit_->text().toStdString());
  // Stored before the check, so a refused pair is already visible through Start() and End(); the
  // values count only once the dialog ends as accepted.
  start_ = start;
  end_ = end;
  // Equal addresses pass. Typing 1000 and FFF gives 0x1000 and 0xFFF, so the box appears and the
  // dialog stays open with both texts intact.
  if (end < start) {
    ShowMessageBox(this, "输入参数错误，结束地址小于开始地址！", "错误", MessageIcon::kError);
    return;
  }
  QDialog::accept();
}

}  // namespace tarnoset
