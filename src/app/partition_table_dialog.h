#pragma once
// The partition table dialog: the path of a .ptt file, a "..." button to
// choose one, and what the parsed table contains in a fixed-width box. One
// instance lives as long as the main window and parses into the table that
// Start parses into and copies from (the window's presenter holds it).

#include <QDialog>
#include <string>

#include "ptt/partition_table.h"
#include "settings/message_sink.h"

class QLabel;
class QPlainTextEdit;

namespace tarnoset {

class PartitionTableDialog : public QDialog {
  Q_OBJECT
 public:
  // Parse messages go to `messages`; the dialog parses into a table of its
  // own, or into `table`, which outlives it.
  PartitionTableDialog(MessageSink& messages, QWidget* parent = nullptr);
  PartitionTableDialog(PartitionTable& table, MessageSink& messages, QWidget* parent = nullptr);

  // The path shown and parsed when the dialog opens (the main window hands
  // over its PTT path before each showing).
  void SetTablePath(const std::string& path) { table_.tablePath = path; }
  const std::string& TablePath() const { return table_.tablePath; }
  PartitionTable& Table() { return table_; }
  const PartitionTable& Table() const { return table_; }
  std::string TableText() const { return table_.displayText; }

  // The "..." button: a file-open dialog for an existing file; a file chosen
  // there becomes the path and is parsed. A table that does not parse keeps
  // the previous text.
  void ChooseFile();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Parses the path; on success the text shows the table, otherwise it is
  // emptied (`emptyOnFailure`) or left as it was.
  void Parse(bool emptyOnFailure);
  void ShowFields();

  MessageSink& messages_;
  PartitionTable ownTable_;
  PartitionTable& table_;
  QLabel* path_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

}  // namespace tarnoset
