#pragma once
// Helpers for the window tests: one QApplication for the test program (on
// the offscreen platform unless QT_QPA_PLATFORM says otherwise), a program
// folder with a FlashChip.ini, and a driver for modal dialogs: each expected
// dialog is handled by the next queued action as it opens; a dialog nobody
// expected fails the test and is closed, so a test never hangs on a box.

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

class QWidget;

namespace tarnoset::test {

// The application, made on first use with the program's look.
void EnsureApplication();

// FlashChip.ini for the small chip of the window tests: 200 blocks of 16 KiB,
// pages 2048 + 64 (ID EC,F1), with VERSION DATE=2024-01-01 and VER=w1.
std::string SmallChipIni();

// A box or dialog as it was met.
struct SeenModal {
  QString className;
  QString title;
  QString text;  // a message box's text
};

class ModalDriver : public QObject {
 public:
  ModalDriver();
  ~ModalDriver() override;

  using Action = std::function<void(QWidget*)>;
  // The next modal dialog gets `action`; it must close the dialog.
  void Expect(Action action);
  // Message boxes: press OK.
  void ExpectOk() { Expect(AcceptBox); }
  static void AcceptBox(QWidget* modal);
  // A dialog's button by its object name.
  static void Click(QWidget* modal, const char* buttonName);

  const std::vector<SeenModal>& Seen() const { return seen_; }
  bool AllHandled() const { return actions_.empty(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Handle(QWidget* modal);

  std::deque<Action> actions_;
  std::vector<SeenModal> seen_;
};

// Dispatches events until `done` holds or `limitMs` passed; false then.
bool WaitFor(const std::function<bool()>& done, int limitMs);

}  // namespace tarnoset::test
