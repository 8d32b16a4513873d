// tarnoset: the desktop application. One copy runs at a time, and none
// beside the multi-port download program; the program ends when its main
// window closes.

#include <QApplication>
#include <cstdio>

#include "app/app_look.h"
#include "app/main_dialog.h"
#include "app/message_boxes.h"
#include "common/failure_text.h"
#include "ui/single_instance.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer: fontconfig keeps the patterns of Qt's font database in
// caches that only FcFini frees, and libdbus keeps the session bus's buffers
// until dbus_shutdown; Qt calls neither.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

namespace {

int Main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(tarnoset::kProgramName));
  QApplication::setDesktopFileName(QStringLiteral("tarnoset"));
  tarnoset::ApplyApplicationLook(app);

  // Held until the program ends.
  tarnoset::NamedMutex instance;
  std::string problem;
  const std::string refusal = tarnoset::CheckSingleInstance(instance, &problem);
  if (!problem.empty()) std::fprintf(stderr, "tarnoset: %s\n", problem.c_str());
  if (!refusal.empty()) {
    tarnoset::ShowMessageBox(nullptr, refusal, tarnoset::kProgramName);
    return 0;
  }

  tarnoset::MainDialog window;
  if (!window.Initialise()) return 0;
  window.exec();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (...) {
    // The window may be gone already: say it where a user who started the
    // program from a terminal, or its desktop's log, sees it.
    std::fprintf(stderr, "tarnoset: %s\n", tarnoset::FailureText(std::current_exception()).c_str());
    return 1;
  }
}
