#pragma once
// A drop-down list with an edit field, as the main window's four lists are.
// The window reads the selected index; once the user types into the field
// instead of choosing an entry, there is no selected index (-1) until an
// entry is chosen again. Typed text never becomes an entry.

#include <QComboBox>
#include <QStringList>

namespace tarnoset {

class DropList : public QComboBox {
  Q_OBJECT
 public:
  explicit DropList(QWidget* parent = nullptr);

  void SetEntries(const QStringList& entries);
  // -1 when nothing is selected or the user typed into the field.
  int SelectedIndex() const;
  // Selects entry `index`; -1 (or an index past the end) clears the selection.
  void Select(int index);
  QString ShownText() const { return currentText(); }

 protected:
  // Enter and Esc in the closed list belong to the window (OK and Cancel).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool typed_ = false;
};

}  // namespace tarnoset
