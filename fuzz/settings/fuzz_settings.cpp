// The INI files a user or another program may leave next to the program:
// the line reader and the profile reader over the same bytes, the chip
// look-up of FlashChip.ini and the settings load. Any bytes must give either
// a value or "missing", never a read past the text, a list selection outside
// its list, or a chip geometry the flash operations would be handed unchecked.

#include <cstdint>
#include <string>
#include <string_view>

#include "flash/chip_identification.h"
#include "fuzz/fuzz_folder.h"
#include "settings/ini_file.h"
#include "settings/profile_file.h"
#include "settings/settings_file.h"

using namespace tarnoset;

namespace {

constexpr const char* kName = "fuzz_settings";

const fuzz::FuzzFolder& Folder() {
  static const fuzz::FuzzFolder* folder = new fuzz::FuzzFolder("tarnoset-fuzz-ini");
  return *folder;
}

void CheckList(const SettingsList& list) {
  fuzz::Check(list.selection >= -1 && list.selection < list.entryCount, kName, "selection outside its list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The line reader, as the settings file and the chip file use it.
  {
    IniFile ini;
    fuzz::Check(ini.OpenReadBytes(bytes), kName, "bytes in memory not taken");
    int32_t number = 0;
    std::string text;
    ini.GetInt("PATH", "WORKMODE", number);
    ini.GetString("PATH", "PTT", text);
    ini.GetString("VERSION", "VERSION", text);
    ini.GetInt("EC,76", "BLOCK_NUM", number);
    ini.GetString("EC,76", "PAGE_SIZE", text);
    ini.FindSection("[");
    ini.GetString("", "", text);
  }

  // The profile reader of the partition table file.
  {
    ProfileFile profile;
    profile.LoadBytes(bytes);
    std::string gbk;
    for (const char* key : {"number_of_partition", "BootNand", "partition_name", "partition_path"}) {
      if (profile.Find("partition_table_config_start", key, gbk)) {
        fuzz::Check(!gbk.empty() && gbk.size() <= kProfileValueLimit, kName, "profile value length");
      }
      if (profile.Find("partition#01", key, gbk)) {
        fuzz::Check(!gbk.empty() && gbk.size() <= kProfileValueLimit, kName, "profile value length");
      }
    }
  }

  const fuzz::FuzzFolder& folder = Folder();

  // The same bytes as FlashChip.ini: whatever a section gives, the geometry
  // check decides whether the flash operations may see it.
  folder.Write("FlashChip.ini", bytes);
  for (const char* section : {"EC,76", "EC,DA", "98,75"}) {
    FlashChipInfo chip;
    const int32_t found = LookupChip(section, chip, folder.Path());
    fuzz::Check(found >= 0 && found <= 6, kName, "look-up result");
    if (IsUsableGeometry(chip)) {
      fuzz::Check(chip.BlockCount > ReservedTailBlocks && chip.BlockCount <= kIbtMaxBlocks, kName, "block count");
      fuzz::Check(chip.PageSize > 0 && chip.PageSize % 512 == 0 && chip.BlockSize % chip.PageSize == 0, kName,
                  "page size");
      fuzz::Check(chip.SpareSize >= 0, kName, "spare size");
      fuzz::Check(RawBlockSize(chip) > 0, kName, "raw block size overflows");
    }
  }

  // And as the settings file.
  folder.Write("tarnoset.ini", bytes);
  SettingsModel model;
  model.portList = {3, 0};
  model.baudList = {3, 2};
  model.modeList = {3, 0};
  model.rangeList = {RangeEntryCount(0), 0};
  LoadSettings(model, SettingsLocation{folder.Path(), "tarnoset"}, StandardModeChange);
  CheckList(model.portList);
  CheckList(model.baudList);
  CheckList(model.modeList);
  CheckList(model.rangeList);
  return 0;
}
