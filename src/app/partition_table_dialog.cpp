#include "app/partition_table_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/dialog_units.h"
#include "ptt/partition_parser.h"
#include "ptt/table_text.h"

namespace tarnoset {
namespace {

// Qt's filter syntax; "*" stands for the "*.*" of the original filter, as
// file names here need not contain a dot.
const char kFilter[] = "Partition Table Files (*.ptt);;All Files (*)";

}  // namespace

PartitionTableDialog::PartitionTableDialog(MessageSink& messages, QWidget* parent)
    : PartitionTableDialog(ownTable_, messages, parent) {}

PartitionTableDialog::PartitionTableDialog(PartitionTable& table, MessageSink& messages, QWidget* parent)
    : QDialog(parent), messages_(messages), table_(table) {
  const DialogUnits du(font());
  setObjectName(QStringLiteral("partitionTableDialog"));
  setWindowTitle(QStringLiteral("Partition Table File"));
  setFixedSize(du.Size(280, 319));

  auto* caption = new QLabel(QStringLiteral("PTT FILE:"), this);
  PlaceControl(caption, du, 7, 7, 36, 14, "pttFileLabel", QStringLiteral("PTT FILE:"));
  path_ = new QLabel(this);
  path_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  PlaceControl(path_, du, 44, 7, 208, 14, "tablePath", QStringLiteral("Table path"), 1060);
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  browse->setAutoDefault(false);
  PlaceControl(browse, du, 251, 7, 22, 14, "browseButton", QStringLiteral("Choose a file"), 1058);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  PlaceControl(text_, du, 7, 28, 266, 263, "tableText", QStringLiteral("Table text"), 1063);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  PlaceControl(ok, du, 69, 298, 50, 14, "okButton", QStringLiteral("OK"), 1);
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  PlaceControl(cancel, du, 166, 298, 50, 14, "cancelButton", QStringLiteral("Cancel"), 2);
  connect(browse, &QPushButton::clicked, this, &PartitionTableDialog::ChooseFile);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void PartitionTableDialog::showEvent(QShowEvent* event) {
  // Each show event reads the file again, so changes made on disk since the last showing appear.
  // With no path set, nothing is parsed and displayText stays as it is.
  if (!table_.tablePath.empty()) Parse(true);
  ShowFields();
  QDialog::showEvent(event);
}

void PartitionTableDialog::Parse(bool emptyOnFailure) {
  // LoadPartitionTable works on table_ itself, so it gets a copy of the path rather than a member
  // of the object it fills. Writing the copy back keeps the path after a failure too.
  const std::string path = table_.tablePath;
  const int32_t result = LoadPartitionTable(table_, path, messages_);
  table_.tablePath = path;
  if (result == kPttOk) {
    table_.displayText = BuildTableText(table_);
  } else if (emptyOnFailure) {
    table_.displayText.clear();
  }
}

void PartitionTableDialog::ShowFields() {
  path_->setText(QString::fromStdString(table_.tablePath));
  path_->setToolTip(path_->text());
  QString text = QString::fromStdString(table_.displayText);
  // Changes a local copy only; displayText, which TableText() returns, keeps its \r\n line ends.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text_->setPlainText(text);
}

void PartitionTableDialog::ChooseFile() {
  QFileDialog chooser(this, QString(), QFileInfo(QString::fromStdString(table_.tablePath)).absolutePath(),
                      QString::fromLatin1(kFilter));
  chooser.setObjectName(QStringLiteral("pttFileDialog"));
  chooser.setFileMode(QFileDialog::ExistingFile);
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  // Cancelling leaves before tablePath changes, so path, table and text stay as they were.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  table_.tablePath = chooser.selectedFiles().front().toStdString();
  Parse(false);
  ShowFields();
}

}  // namespace tarnoset
