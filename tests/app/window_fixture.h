#pragma once
// A main window on a program folder of its own: FlashChip.ini of the small
// chip, the settings file of the test program, and a port list the test
// chooses.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/drop_list.h"
#include "app/main_dialog.h"
#include "support/temp_dir.h"

namespace tarnoset::test {

class WindowTest : public ::testing::Test {
 public:
  WindowTest();
  ~WindowTest() override;

  // Makes and initialises the window; false when the initialisation refused.
  bool Open(std::vector<std::string> ports = {}, bool portSearch = false);
  MainDialog& Window() { return *window_; }
  void CloseWindow() { window_.reset(); }

  DropList& List(const char* name) const;
  QAbstractButton& Button(const char* name) const;
  QCheckBox& SerialBox() const;
  QString LabelText(const char* name) const;
  // Chooses entry `index` of a list as a user does (the selection handler runs).
  void Choose(const char* list, int index);

  std::string SettingsPath() const;
  std::string SettingsText() const;
  // A partition table with one small partition in fw/, returns its path.
  std::string WriteTable();

  TempDir dir_;
  std::string home_;
  // The USB link's backend for the next Open (the window's own when empty).
  std::string usbBackend_;
  std::unique_ptr<MainDialog> window_;
};

}  // namespace tarnoset::test
