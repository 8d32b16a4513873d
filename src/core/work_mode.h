#pragma once
// The three work modes of a run and the range list of each, with the texts
// the window shows for them. The numbers are the indexes of the window's
// lists and what the settings file stores, so they never change.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnoset {

// The code Run receives. The window passes -1 when the user typed into the
// mode list instead of choosing; a run with a code outside the list does
// nothing and succeeds, so keep such values representable.
enum class WorkMode : int32_t {
  CodeUpgrade = 0,
  ReadCode = 1,
  EraseFlash = 2,
};

enum class UpgradeRange : int32_t {
  CodeAndFileSystem = 0,
  CodeArea = 1,
};

enum class ReadRange : int32_t {
  ByPartitionTable = 0,  // every partition into files, with upload.ptt
  Eerom = 1,             // the EEROM area into one file
  SpecifiedArea = 2,     // RangeStart..RangeEnd into one file
};

enum class EraseRange : int32_t {
  FileSystem = 0,         // end of the code to the reserved tail
  SpecifiedArea = 1,      // RangeStart..RangeEnd
  CodeArea = 2,           // block 0 to the end of the code
  CodeAndFileSystem = 3,  // block 0 to the reserved tail
  Eerom = 4,
};

// The mode list, in list order: "代码升级", "读取代码", "擦除".
std::span<const std::string_view> WorkModeTexts();

// The range list of a mode, in list order; empty for a code outside the list.
std::span<const std::string_view> RangeTexts(WorkMode mode);

// The Start button's caption while a run of `mode` is under way ("代码升级",
// "读FLASH数据", "ERASE FLASH"); a code outside the list runs as a code upgrade.
std::string_view RunningCaption(WorkMode mode);

// The status text shown as the operation phase begins ("代码升级！",
// "读取FLASH数据！" or for the EEROM range "读取EEROM数据！", "ERASE FLASH!");
// empty for a code outside the list, which has no operation phase.
std::string_view PhaseStatusText(WorkMode mode, int32_t rangeIndex);

// The check of an area's byte addresses (RangeStart, RangeEnd) that needs no
// handset: the end may not lie below the start. "" when the area is usable,
// else why not. Whether the blocks exist is known only once the chip is
// identified (CheckBlockRange of the flash operations).
std::string CheckAddressRange(uint32_t start, uint32_t end);

}  // namespace tarnoset
