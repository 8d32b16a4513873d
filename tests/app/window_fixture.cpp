#include "app/window_fixture.h"

#include <QApplication>
#include <filesystem>

#include "common/program_folder.h"
#include "support/small_table.h"

namespace tarnoset::test {

WindowTest::WindowTest() {
  EnsureApplication();
  home_ = dir_.File("home/");
  std::filesystem::create_directories(home_);
  dir_.Write("home/FlashChip.ini", SmallChipIni());
  SetProgramFolder(home_);
}

WindowTest::~WindowTest() {
  // The window goes first, so whatever it does while closing still happens with this test's
  // program folder in force.
  window_.reset();
  SetProgramFolder("");
}

bool WindowTest::Open(std::vector<std::string> ports, bool portSearch) {
  MainDialogOptions options;
  options.showPortSearch = portSearch;
  options.listPorts = [ports] { return ports; };
  options.usbBackend = usbBackend_;
  window_ = std::make_unique<MainDialog>(options);
  if (!window_->Initialise()) return false;
  window_->show();
  // Focus moves (and with it the default button) only in the active window.
  window_->activateWindow();
  EXPECT_TRUE(WaitFor([this] { return window_->isActiveWindow(); }, 5000)) << "the window never became active";
  return true;
}

DropList& WindowTest::List(const char* name) const {
  auto* list = window_->findChild<DropList*>(QString::fromLatin1(name));
  EXPECT_NE(list, nullptr) << name;
  return *list;
}

QAbstractButton& WindowTest::Button(const char* name) const {
  auto* button = window_->findChild<QAbstractButton*>(QString::fromLatin1(name));
  EXPECT_NE(button, nullptr) << name;
  return *button;
}

QCheckBox& WindowTest::SerialBox() const { return *window_->findChild<QCheckBox*>(QStringLiteral("serial_1074")); }

QString WindowTest::LabelText(const char* name) const {
  auto* label = window_->findChild<QLabel*>(QString::fromLatin1(name));
  EXPECT_NE(label, nullptr) << name;
  return label ? label->text() : QString();
}

void WindowTest::Choose(const char* name, int index) {
  DropList& list = List(name);
  list.setCurrentIndex(index);
  // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so it is
  // emitted by hand.
  emit list.activated(index);
}

std::string WindowTest::SettingsPath() const { return home_ + ProgramBaseName() + ".ini"; }

std::string WindowTest::SettingsText() const {
  // No settings file reads as empty text, so a test may ask before anything was saved.
  if (!std::filesystem::exists(SettingsPath())) return "";
  return dir_.Read("home/" + ProgramBaseName() + ".ini");
}

std::string WindowTest::WriteTable() { return WriteSmallTable(dir_); }

}  // namespace tarnoset::test
