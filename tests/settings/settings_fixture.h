#pragma once
// The settings file in a temporary folder, with the window's lists as
// initialisation leaves them and the messages it shows recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace tarnoset::test {

class RecordingSink : public MessageSink {
 public:
  void Show(const std::string& text, const std::string&, MessageIcon) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// The window's lists as initialisation leaves them before loading: three
// ports found, baud 921600, code upgrade, its first range.
inline SettingsModel WindowDefaults() {
  SettingsModel m;
  m.portList = {3, 0};
  m.baudList = {3, 2};
  m.modeList = {3, 0};
  m.rangeList = {2, 0};
  return m;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  SettingsLocation where_{dir_.path(), "tarnoset"};
  RecordingSink sink_;
  SettingsModel Load() {
    SettingsModel m = WindowDefaults();
    LoadSettings(m, where_, StandardModeChange);
    return m;
  }
};

}  // namespace tarnoset::test
