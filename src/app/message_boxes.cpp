#include "app/message_boxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

namespace tarnoset {

void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption, MessageIcon icon) {
  QMessageBox box(icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::NoIcon,
                  QString::fromStdString(caption.empty() ? std::string(kProgramName) : caption),
                  QString::fromStdString(text), QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("messageBox"));
  // Otherwise Qt could take a text that contains tags for rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace tarnoset

namespace tarnoset {

bool AskYesNo(QWidget* parent, const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::NoButton, parent);
  box.setObjectName(QStringLiteral("questionBox"));
  box.setTextFormat(Qt::PlainText);
  QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
  yes->setObjectName(QStringLiteral("yesButton"));
  QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
  no->setObjectName(QStringLiteral("noButton"));
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace tarnoset
