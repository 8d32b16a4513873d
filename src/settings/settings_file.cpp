#include "settings/settings_file.h"

#include "settings/ini_file.h"

namespace tarnoset {
namespace {

const char kSection[] = "PATH";

void SetUp(IniFile& ini, const SettingsLocation& where) {
  ini.SetFolder(where.folder);
  ini.SetFileName(where.baseName);
}

}  // namespace

// With no entries any index ends at -1, so the selection stays below entryCount.
void SettingsList::Apply(int32_t index) {
  if (index < entryCount) {
    selection = index < 0 ? -1 : index;
  } else {
    selection = entryCount > 0 ? 0 : -1;
  }
}

int32_t RangeEntryCount(int32_t mode) {
  switch (mode) {
    case kModeCodeUpgrade: return 2;
    case kModeReadCode: return 3;
    case kModeEraseFlash: return 5;
    default: return 0;
  }
}

void StandardModeChange(SettingsModel& model) {
  model.rangeList.entryCount = RangeEntryCount(model.modeList.selection);
  model.rangeList.selection = -1;
  model.rangeList.Apply(0);
}

void LoadSettings(SettingsModel& model, const SettingsLocation& where, const ModeChange& modeChange) {
  IniFile ini;
  SetUp(ini, where);
  model.pttPathText.clear();
  bool haveRange = false;
  int32_t range = 0;
  if (ini.OpenRead()) {
    ini.GetString(kSection, "PTT", model.pttPathText);
    int32_t index = 0;
    if (ini.GetInt(kSection, "COMPORT", index)) model.portList.Apply(index);
    if (ini.GetInt(kSection, "WORKMODE", index)) model.modeList.Apply(index);
    if (ini.GetInt(kSection, "BAUDRATE", index)) model.baudList.Apply(index);
    haveRange = ini.GetInt(kSection, "ERASE_RANGE", range);
    ini.Close();
  }
  // The callback resets the range to entry 0, so the stored range has to follow it. ERASE_RANGE=4
  // selects entry 4 in erase mode (5 entries), but falls back to entry 0 in code upgrade mode (2
  // entries).
  if (modeChange) modeChange(model);
  if (haveRange) model.rangeList.Apply(range);
  model.rememberedPttPath = model.pttPathText;
}

bool SaveSettings(const SettingsModel& model, const SettingsLocation& where, MessageSink& messages) {
  IniFile ini;
  SetUp(ini, where);
  bool saved = ini.OpenWrite();
  if (saved) {
    // While read code is chosen the PTT field shows the read-back report, not
    // the user's table: keep the table the user chose.
    const bool readCode = model.modeList.selection == kModeReadCode;
    ini.WriteSection(kSection);
    ini.WriteString("PTT", readCode ? model.rememberedPttPath : model.pttPathText);
    ini.WriteInt("COMPORT", model.portList.selection);
    ini.WriteInt("WORKMODE", model.modeList.selection);
    ini.WriteInt("BAUDRATE", model.baudList.selection);
    ini.WriteInt("ERASE_RANGE", model.rangeList.selection);
    // The result of Close counts too: a failure there is reported like a failed open.
    saved = ini.Close();
  }
  if (!saved) messages.Show("Could not save Ini file!", "Tarnoset", MessageIcon::kNone);
  return saved;
}

}  // namespace tarnoset
