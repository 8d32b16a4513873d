/*
 * Turns the number that a run or a table parse ended with into an English explanation. One number
 * can mean different things at different stages, so the texts lie in separate tables, and the
 * ResultContext picks among them: by link before the operation phase, by mode once it was reached.
 * Results that carry a partition or a further code inside a range of numbers are matched by
 * comparison instead of by row. A lookup without a match yields a null pointer or an empty string,
 * which ResultExplanation replaces with a general text.
 */
#include "run/result_texts.h"

#include <cstdio>

#include "common/format.h"
#include "flash/flash_results.h"
#include "flash/verify.h"
#include "run/engine.h"
#include "run/uart_loader.h"
#include "run/usb_loader.h"

namespace tarnoset {
namespace {

// `text` points at a string literal, so rows own nothing and the pointers Find returns stay valid
// for the whole program.
struct Row {
  int32_t code;
  const char* text;
};

// Results Run sets before the operation phase (serial engine).
constexpr Row kSerialPreparation[] = {
    {-3001, "the serial port could not be opened"},
    {-3003, "the serial port's line settings could not be applied"},
    {kSerialNoBootRom, "the handset's boot ROM did not answer (is it switched on and on this port?)"},
    {kSerialLoaderNotSent, "the RAM loader could not be sent to the boot ROM"},
    {kSerialNo115200, "the port could not be switched to 115200 bits/s for the loader"},
    {kSerialLoaderSilent, "the RAM loader did not start (no 0xBE within 1.5 s after the transfer)"},
    {kSerialNo921600, "switching the line to 921600 bits/s failed"},
    {kSerialNo460800, "switching the line to 460800 bits/s failed"},
    {kSerialChipUnknown,
     "the NAND chip could not be identified (no answer, no chip, or its ID has no section in FlashChip.ini)"},
    {kSerialNandParamFailed, "the loader did not take the NAND parameters"},
    {kSerialIbtFailed, "the initial bad-block table (IBT) could not be read"},
    {kSerialManagerBlockFailed, "the manager block could not be read from the handset"},
};

// The same for the USB engine.
constexpr Row kUsbPreparation[] = {
    {kUsbNoDevice, "the USB engine has no DFU or bulk pipe link (its USB drivers could not be made)"},
    {kUsbOpenFailed,
     "the DFU device could not be opened (no permission, held by another program, a USB/IP server that will not "
     "let it be imported, or descriptors that could not be read)"},
    {kUsbLoadFailed, "the RAM loader could not be loaded over DFU: the boot ROM refused or stalled the transfer"},
    {kUsbChipUnknown,
     "the NAND chip could not be identified (no answer, no chip, or its ID has no section in FlashChip.ini)"},
    {kUsbIbtFailed, "the initial bad-block table (IBT) could not be read"},
    {kUsbNandParamFailed, "the loader did not take the NAND parameters"},
    {kUsbNoSecondStage,
     "the handset did not come back as the second-stage USB device within about 51 s after the RAM loader was "
     "sent"},
    {kUsbManagerBlockFailed, "the manager block could not be read from the handset"},
    {kUsbSdiFailed, "the loader failed the SDI check (its answer to CMD_INIT_SDI was missing or wrong)"},
};

// CodeUpgrade returns the negative results of CreateManagerBlock unchanged, which is why -1 to -5
// speak of the manager block here while -1 in kErase means an empty range.
constexpr Row kUpgrade[] = {
    {kDownloadErasePartitionFailed, "erasing the area of a partition failed"},
    {kDownloadEraseAreaFailed, "erasing a block failed"},
    {kDownloadWriteFailed, "a partition or the boot image could not be programmed (see the block events)"},
    {-1, "no new manager block could be made: the reservoir ran out of good blocks"},
    {-2, "no good block for the first copy of the new manager block"},
    {-3, "no good block for the second copy of the new manager block"},
    {-4, "erasing a block of the new manager block failed"},
    {-5, "writing the new manager block failed"},
    {kPartitionPlaceRefused,
     "a partition of the table lies outside blocks 1..N-75 (block 0, the EEROM area, the reservoir or past the "
     "chip): refused before anything was erased; upgrade --dry-run --chip ID shows which"},
    {kUpgradePlanRefused,
     "the partition table does not hold together on this chip (partitions overlap, an offset or size is not "
     "whole blocks, an image is larger than its partition, or the boot image is larger than block 0): refused "
     "before anything was erased; upgrade --dry-run --chip ID shows the problems"},
};

// Asked for the partition table range alone. That read can write several files, so
// kImageFileFailed is worded differently here than in ReadExplanation, which covers the other
// ranges.
constexpr Row kReadByTable[] = {
    {1, "block 0 holds no partition table (no boot image was ever programmed?)"},
    {kImageFileFailed, "a read-back file could not be written (is the disk full or the folder read-only?)"},
    {kPartitionOverflow, "a partition's content reaches past the blocks of the flash"},
};

constexpr Row kErase[] = {
    {-1, "the range is empty: its start block lies above its end"},
    {kRangeRefused, "the area ends below its start or lies past the chip: nothing was erased"},
    {kAreaEraseNotConfirmed,
     "the area's whole blocks reach block 0, the EEROM area or the reservoir and the erase was not confirmed: "
     "nothing was erased; confirm on a terminal or give --yes"},
    {1, "block 0 holds no partition table, so the end of the code is not known"},
    {3010, "the loader refused or did not acknowledge an erase"},
    {3000, "the loader did not answer an erase"},
};

// The first row with the code wins, so a second row for the same code in one table would not be
// reached. Returns nullptr when no row matches; callers must test for it before making a
// std::string.
const char* Find(const Row* rows, size_t n, int32_t code) {
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].code == code) return rows[i].text;
  }
  return nullptr;
}

// Takes the length from the array's type, so a table can gain rows without a count to keep in
// step.
template <size_t N>
const char* Find(const Row (&rows)[N], int32_t code) {
  return Find(rows, N, code);
}

// The order matters: the rows and the block 0 window of a read by partition table are tried before
// the texts shared by all ranges. An empty return means no explanation was found, and the caller
// supplies one.
std::string ReadExplanation(int32_t result, int32_t range) {
  if (range == static_cast<int32_t>(ReadRange::ByPartitionTable)) {
    if (const char* t = Find(kReadByTable, result)) return t;
    if (result >= kBlock0ReadOffset && result < kBlock0ReadOffset + 10000) return "reading block 0 failed";
  }
  if (result == kRangeRefused) return "the area ends below its start or lies past the chip: nothing was read";
  if (result == kImageFileFailed) {
    return "the read-back file could not be written (is the disk full or the folder read-only?)";
  }
  // This window runs from kBlockTransferOffset up to, not including, kBlock0ReadOffset, where the
  // block 0 results of a read by partition table begin.
  if (result >= kBlockTransferOffset && result < kBlock0ReadOffset) {
    return "a block could not be read, even after four attempts";
  }
  return "";
}

}  // namespace

std::string ResultExplanation(int32_t result, const ResultContext& context) {
  // A stop outranks whatever number the run ended with. This text and "done" are returned without
  // the result number.
  if (context.stopped) return "stopped before the end (Ctrl-C or a stop request)";
  if (result == 0) return "done";
  std::string text;
  if (!context.operationPhaseReached) {
    const char* t = context.link == LinkKind::kUsb ? Find(kUsbPreparation, result) : Find(kSerialPreparation, result);
    if (t != nullptr) text = t;
    // Tested apart from the tables because it applies to both links and its text can name the
    // waiting time. With waitSeconds at 0 there is no time to name, so the general wording is
    // used.
    if (result == kNoHandsetInTime) {
      text = context.waitSeconds > 0
                 ? Format("no handset answered within %u s (--wait): is it switched on and on this link?",
                          context.waitSeconds)
                 : "no handset answered within the time given to wait for it";
    }
  } else {
    switch (context.mode) {
      case WorkMode::CodeUpgrade:
        if (const char* t = Find(kUpgrade, result)) text = t;
        if (result == kVerifyBootImageDiffers) text = "--verify: block 0 read back differs from the boot image written";
        // The offset from the base is the partition's index counted from 0:
        // kVerifyPartitionDiffers + 2 is told as partition 3. The 16 values match the largest
        // number_of_partition the table parser accepts.
        if (result >= kVerifyPartitionDiffers && result < kVerifyPartitionDiffers + 16) {
          text = Format("--verify: partition %d read back differs from its image (see \"verify\")",
                        result - kVerifyPartitionDiffers + 1);
        }
        // The base itself is left out: offsets 1 to 999 match.
        if (result > kVerifyReadFailed && result < kVerifyReadFailed + 1000) {
          text = "--verify: reading the flash back for the check failed";
        }
        break;
      case WorkMode::ReadCode: text = ReadExplanation(result, context.rangeIndex); break;
      case WorkMode::EraseFlash:
        if (const char* t = Find(kErase, result)) text = t;
        break;
    }
  }
  // Result 1 has rows of its own for a read by partition table and for an erase, so this wording
  // must wait until the lookups have left the text empty.
  if (result == 1 && text.empty()) text = "the run was stopped";
  if (text.empty()) text = "the run failed";
  // The number is kept beside the words, so an empty erase range reads "the range is empty: its
  // start block lies above its end (result -1)".
  return text + Format(" (result %d)", result);
}

}  // namespace tarnoset

namespace tarnoset {

// Explains the parser's result, a separate set of numbers from a run's. Most results map straight
// to a sentence, but 1 stands for three causes and 3 needs the partition error text to say which
// section failed and why.
std::string PartitionTableExplanation(int32_t result, const std::string& partitionError, const std::string& fileError,
                                      bool parserShowedMessage) {
  if (result == 0) return "done";
  switch (result) {
    case 1:
      // The file error is tested first as the most specific clue, then the message the parser
      // showed; with neither, the file was readable but had no usable header section.
      if (!fileError.empty()) return "the file cannot be read: " + fileError;
      if (parserShowedMessage) return "a partition's image is larger than its partition_size";
      return "not a partition table: no [partition_table_config_start] section with number_of_partition=";
    case 2: return "number_of_partition is above 16";
    case 4: return "BootNand= (the boot image) is missing in [partition_table_config_start]";
    case 5: return "the boot image named by BootNand= cannot be opened";
    // Leaves the switch for the section lookup below; without this case, 3 would end in the
    // default text.
    case 3: break;
    default: return Format("the table could not be parsed (result %d)", result);
  }
  static constexpr Row kEntry[] = {
      {1000, "partition_id is missing"},          {1001, "partition_name is missing"},
      {1002, "partition_path is missing"},        {1003, "partition_size is missing"},
      {1004, "partition_offset is missing"},      {1005, "partition_protected is missing"},
      {1006, "a number does not fit in 32 bits"}, {1009, "its image file cannot be opened"},
      {1100, "its digest file cannot be opened"},
  };
  int section = 0;
  int code = 0;
  // The section and the code are taken back out of the parser's message: "GET Partition parameter3
  // error, #1002!" gives 3 and 1002, told as "[partition#03]: partition_path is missing". Both
  // numbers must convert, so the pattern has to change together with the parser's wording.
  if (std::sscanf(partitionError.c_str(), "GET Partition parameter%d error, #%d!", &section, &code) == 2) {
    const char* why = Find(kEntry, code);
    // A code without a row is shown as a number. The string made for it lives until the end of
    // this full expression, so its c_str() must be used within the same statement.
    return Format("[partition#%02d]: %s", section, why ? why : Format("error %d", code).c_str());
  }
  return "a partition section could not be read";
}

}  // namespace tarnoset
