/*
 * Keeps a flag beside the combo box's current index that tells typed text from a chosen entry.
 * Typing sets the flag; choosing, refilling or selecting by code clears it.
 */
#include "app/drop_list.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>

namespace tarnoset {

DropList::DropList(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  setCompleter(nullptr);
  setMaxVisibleItems(12);
  // textEdited reports the user's typing but not text set by the program, so Select() and
  // SetEntries() cannot raise the flag.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] { typed_ = true; });
  connect(this, &QComboBox::activated, this, [this] { typed_ = false; });
}

void DropList::SetEntries(const QStringList& entries) {
  clear();
  addItems(entries);
  typed_ = false;
}

int DropList::SelectedIndex() const { return typed_ ? -1 : currentIndex(); }

void DropList::Select(int index) {
  typed_ = false;
  setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

void DropList::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool closed = !view() || !view()->isVisible();
  if (closed && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
    // An ignored key travels on to the parent widget.
    event->ignore();
    return;
  }
  QComboBox::keyPressEvent(event);
}

}  // namespace tarnoset
