#pragma once
// The main window's three small dialogs: the About box, the warning before
// erasing the EEROM area, and the short wait shown before the port search.

#include <QDialog>

class QLabel;
class QTimer;

namespace tarnoset {

// "关于 Tarnoset": the icon, the version and the supported chips, and 关闭.
class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

// "警告！": erasing the EEROM area loses the calibration and the IMEI.
// 是 accepts (the default button), 否 rejects.
class EraseWarningDialog : public QDialog {
  Q_OBJECT
 public:
  explicit EraseWarningDialog(QWidget* parent = nullptr);
};

// No caption; counts 1 to 16 in its number field shortly after it opens,
// then closes with OK. The port search itself follows it.
class PortSearchDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PortSearchDialog(QWidget* parent = nullptr);
  // The last number shown (0 before the count).
  int LastNumber() const { return lastNumber_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Count();

  QLabel* number_ = nullptr;
  QTimer* timer_ = nullptr;
  int lastNumber_ = 0;
};

}  // namespace tarnoset
