#pragma once
// The range dialog: the start and end byte address of a flash area, typed
// as up to 8 hex digits after the "0X" of their labels. OK is refused while
// the end lies below the start; malformed texts read as 0 without a word.

#include <QDialog>
#include <cstdint>

class QLineEdit;
class QRadioButton;

namespace tarnoset {

class RangeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit RangeDialog(QWidget* parent = nullptr);

  // The results after OK. The caller may set them first; the boxes open
  // empty all the same.
  uint32_t Start() const { return start_; }
  uint32_t End() const { return end_; }
  void SetStart(uint32_t start) { start_ = start; }
  void SetEnd(uint32_t end) { end_ = end; }

  void accept() override;

 private:
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  QLineEdit* startEdit_ = nullptr;
  QLineEdit* endEdit_ = nullptr;
};

}  // namespace tarnoset
