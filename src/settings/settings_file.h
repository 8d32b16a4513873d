#pragma once
// The settings file: the last partition table file and the choices of the
// main window's four lists, kept next to the program as "<program>.ini":
//
//   [PATH]
//   PTT=<path>
//   COMPORT=<index>  WORKMODE=<index>  BAUDRATE=<index>  ERASE_RANGE=<index>
//
// The lists are indexes into lists as the window builds them at start-up
// (COMPORT is an index into that start's port list, not a port number). The
// logic works on a widget-free model of the lists, which the window copies
// to and from its combo boxes.

#include <cstdint>
#include <functional>
#include <string>

#include "settings/message_sink.h"

namespace tarnoset {

// One drop-down list: how many entries it has and which one is selected.
struct SettingsList {
  int32_t entryCount = 0;
  int32_t selection = -1;  // -1: none (also when the user typed into the list)

  // A stored index: selects it when below the entry count, a larger one
  // selects entry 0, a negative one leaves the list without a selection.
  void Apply(int32_t index);
};

// Work modes, as indexes of the mode list.
inline constexpr int32_t kModeCodeUpgrade = 0;
inline constexpr int32_t kModeReadCode = 1;
inline constexpr int32_t kModeEraseFlash = 2;

// Entries of the range list for a mode (code upgrade 2, read code 3, erase 5;
// an unknown mode, e.g. typed text, has none).
int32_t RangeEntryCount(int32_t mode);

struct SettingsModel {
  std::string pttPathText;        // the PTT path field
  std::string rememberedPttPath;  // what is saved while the mode list shows read code
  SettingsList portList;
  SettingsList baudList;
  SettingsList modeList;
  SettingsList rangeList;
};

// Where the file is: folder (ending in '/') and the program's base name.
struct SettingsLocation {
  std::string folder;
  std::string baseName;
  std::string Path() const { return folder + baseName + ".ini"; }
};

// The window's mode change: rebuilds the range list for the selected mode
// (and selects its entry 0).
using ModeChange = std::function<void(SettingsModel&)>;

// The mode change without a window: the range list gets the entries of the
// selected mode and entry 0 selected (none when it has no entries).
void StandardModeChange(SettingsModel& model);

// Restores the model from the file. The lists hold the window's defaults on
// entry; a missing file or key keeps them. Ends with `modeChange` and the
// stored range applied to the rebuilt range list.
void LoadSettings(SettingsModel& model, const SettingsLocation& where, const ModeChange& modeChange);

// Writes the file. When that is impossible, shows "Could not save Ini file!"
// and returns false; the existing file is then unchanged.
bool SaveSettings(const SettingsModel& model, const SettingsLocation& where, MessageSink& messages);

}  // namespace tarnoset
