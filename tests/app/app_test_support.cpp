#include "app/app_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <cstdlib>

#include "app/app_look.h"

namespace tarnoset::test {

void EnsureApplication() {
  if (QApplication::instance()) return;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  ApplyApplicationLook(*app);
}

std::string SmallChipIni() {
  return "[VERSION]\r\nDATE=2024-01-01\r\nVER=w1\r\n[EC,F1]\r\nBLOCK_NUM=200\r\nBLOCK_SIZE=16\r\n"
         "PAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=1\r\nWRITE_TIME=1\r\n";
}

ModalDriver::ModalDriver() { qApp->installEventFilter(this); }

ModalDriver::~ModalDriver() {
  qApp->removeEventFilter(this);
  EXPECT_TRUE(actions_.empty()) << actions_.size() << " expected dialog(s) never opened";
}

void ModalDriver::Expect(Action action) { actions_.push_back(std::move(action)); }

void ModalDriver::AcceptBox(QWidget* modal) {
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    box->button(QMessageBox::Ok)->click();
  } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
    dialog->accept();
  }
}

void ModalDriver::Click(QWidget* modal, const char* buttonName) {
  auto* button = modal->findChild<QAbstractButton*>(QString::fromLatin1(buttonName));
  ASSERT_NE(button, nullptr) << buttonName;
  button->click();
}

bool ModalDriver::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->isWindow() && qobject_cast<QDialog*>(widget) && widget->isModal()) {
      // Acted on from the dialog's own event loop, once it runs.
      QPointer<QWidget> guard(widget);
      QTimer::singleShot(0, this, [this, guard] {
        if (guard && guard->isVisible()) Handle(guard.data());
      });
    }
  }
  return QObject::eventFilter(watched, event);
}

void ModalDriver::Handle(QWidget* modal) {
  SeenModal seen{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), QString()};
  if (auto* box = qobject_cast<QMessageBox*>(modal)) seen.text = box->text();
  seen_.push_back(seen);
  if (actions_.empty()) {
    ADD_FAILURE() << "unexpected dialog " << seen.className.toStdString() << " \"" << seen.title.toStdString()
                  << "\": " << seen.text.toStdString();
    static_cast<QDialog*>(modal)->reject();
    return;
  }
  Action action = std::move(actions_.front());
  actions_.pop_front();
  action(modal);
}

bool WaitFor(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

}  // namespace tarnoset::test

// LeakSanitizer: fontconfig keeps the font patterns Qt's font database asks
// it for in caches it frees only in FcFini, which Qt never calls. Only
// allocations made inside fontconfig are suppressed; our code never calls it
// directly. On X11 Qt also opens the session bus (accessibility, the desktop's
// theme); libdbus keeps that connection's buffers until dbus_shutdown, which
// Qt does not call either.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
