/*
 * Shows one modal box and returns only once the user has dismissed it, with kProgramName standing
 * in for an empty caption.
 */
#include "app/message_boxes.h"

#include <QMessageBox>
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
