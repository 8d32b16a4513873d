#include "flash/chip_identification.h"

#include <cstdint>

#include "common/format.h"
#include "flash/engine_exchange.h"
#include "link/target_protocol.h"
#include "settings/ini_file.h"
#include "settings/text_numbers.h"

namespace tarnoset {
namespace {

constexpr const char* kReadIdError = "读NAND FLash ID错误！";

int32_t Fail(EngineCore& engine, const char* status, int32_t result) {
  engine.Reporter().ShowStatus(status);
  return result;
}

// The run's error message and the log get the same text (USB habit).
void Note(EngineCore& engine, const std::string& text) {
  engine.SetErrorMessage(text);
  engine.Reporter().WriteLog(text);
}

}  // namespace

// The result must match a section name in the settings file: bytes 0xEC and 0xF1 give "EC,F1", in
// upper case and without a space.
std::string ChipSection(uint8_t maker, uint8_t device) { return Format("%02X,%02X", maker, device); }

std::string ChipIdText(const ChipId& id) {
  // All four bytes are shown only if both pairs differ. EC DA 10 95 is shown in full, while EC F1
  // EC F1 becomes " EC, F1"; one equal pair is enough to drop the last two.
  if (id[0] != id[2] && id[1] != id[3]) return Format(" %02X, %02X, %02X, %02X", id[0], id[1], id[2], id[3]);
  return Format(" %02X, %02X", id[0], id[1]);
}

int32_t LookupChip(const std::string& section, FlashChipInfo& chip, const std::string& folder) {
  IniFile ini;
  ini.SetFileName("FlashChip");
  if (folder.empty()) return -1;
  ini.SetFolder(folder);
  if (!ini.OpenRead()) return -1;
  int32_t missing = 0;
  if (!ini.GetInt(section, "BLOCK_NUM", chip.BlockCount)) ++missing;
  std::string text;
  if (ini.GetString(section, "BLOCK_SIZE", text)) {
    // Kilobytes in the file. A value whose bytes do not fit 32 bits
    // saturates, and the geometry check refuses it.
    const int64_t bytes = static_cast<int64_t>(DecimalToInt32(text)) * 1024;
    chip.BlockSize = static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes < INT32_MIN ? INT32_MIN : bytes);
  } else {
    ++missing;
  }
  if (ini.GetString(section, "PAGE_SIZE", text)) {
    chip.PageSize = DecimalToInt32(text);
  } else {
    ++missing;
  }
  if (!ini.GetInt(section, "SPARE_SIZE", chip.SpareSize)) ++missing;
  if (!ini.GetInt(section, "ERASE_TIME", chip.EraseTime)) ++missing;
  if (!ini.GetInt(section, "WRITE_TIME", chip.WriteTime)) ++missing;
  ini.Close();
  return missing;
}

int32_t IdentifyChip(TargetLink& link, EngineCore& engine, FlashChipInfo& chip, ChipId* id) {
  const EnginePolicy& policy = engine.Policy();
  chip = FlashChipInfo{};
  const ExchangeResult answer = ExchangeReadNandId(link, MakeExchangeContext(engine));
  if (answer.outcome == ExchangeOutcome::kAnswerMissing) {
    if (!policy.tellAnswerFailuresApart) return Fail(engine, kReadIdError, -1000);
    Note(engine, Format("\nread usb dlv error, #%d", answer.linkCode));
    return Fail(engine, "USB device read error", -1000);
  }
  if (!answer.Ok()) {
    if (policy.tellAnswerFailuresApart) {
      Note(engine, Format("\nReceive command error, header: 0x%04X, res: 0x%08X!", answer.response.magic,
                          answer.response.status));
    }
    return Fail(engine, kReadIdError, -1001);
  }

  ChipId bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(answer.response.words[i]);
  if (id != nullptr) *id = bytes;
  engine.Reporter().ShowChip(ChipIdText(bytes));
  if (bytes[0] == 0xFF) return Fail(engine, "芯片类型错误！", -2000);

  if (const int32_t r = LookupChip(ChipSection(bytes[0], bytes[1]), chip, engine.Settings().programFolder); r != 0) {
    return Fail(engine, "未知芯片类型！", 20000 + r);
  }
  if (!IsUsableGeometry(chip)) return Fail(engine, "参数定义错误！", -2002);

  engine.Reporter().ShowBlockGrid(chip.BlockCount, chip.BlockSize);
  // Whatever the loader sent beyond its answer is dropped (the serial
  // port's queue; nothing waits on the USB pipes).
  link.PurgeInput();
  if (policy.logSteps) {
    Note(engine, Format("\nFind NAND FLASH, ID: %02X, %02X, %02X, %02X\n", bytes[0], bytes[1], bytes[2], bytes[3]));
    Note(engine, Format("\nNAND FLASH Parameter:\n  Total blocks:  %d,\n  Block Size:    %d,\n  Page Size:     %d.\n",
                        chip.BlockCount, chip.BlockSize, chip.PageSize));
  }
  return 0;
}

int32_t SetNandParameters(TargetLink& link, EngineCore& engine, const FlashChipInfo& chip) {
  const ExchangeResult answer = ExchangeSetNandParam(link, MakeExchangeContext(engine), chip);
  if (answer.Ok()) return 0;
  engine.SetErrorMessage(engine.Policy().setNandParamFailed);
  return 15;
}

}  // namespace tarnoset
