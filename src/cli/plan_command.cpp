#include "cli/plan_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/cli_messages.h"
#include "cli/final_result.h"
#include "cli/json_output.h"
#include "common/files.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/program_folder.h"
#include "flash/chip_identification.h"
#include "flash/read_back.h"
#include "flash/upgrade_plan.h"
#include "link/flash_chip.h"
#include "platform/files.h"
#include "ptt/partition_parser.h"
#include "run/result_texts.h"

namespace tarnoset {
namespace {

// "EC,A1", "ec a1" or "EC,A1,00,15": the section of the first two bytes.
std::optional<std::string> SectionOf(const std::string& text) {
  unsigned a = 0, b = 0;
  char sep = 0;
  // The separator test also turns away "ECA1": sscanf would read EC, take 'A' as the separator and
  // 1 as the second byte, and still report three matches. Anything after the second byte is
  // ignored.
  if (std::sscanf(text.c_str(), "%2x%c%2x", &a, &sep, &b) != 3 || (sep != ',' && sep != ' ' && sep != ':')) {
    return std::nullopt;
  }
  return ChipSection(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
}

Json SpanJson(const BlockInterval& s) { return Json{{"first", s.first}, {"last", s.last}}; }
std::string SpanText(const BlockInterval& s) {
  return s.last < s.first
             ? std::string("no block")
             : Format("blocks %lld..%lld", static_cast<long long>(s.first), static_cast<long long>(s.last));
}

}  // namespace

int DryRun(const CliOptions& options, const std::string& ptt, int32_t range, const std::string& chipText) {
  FinalResult final;
  final.command = "upgrade --dry-run";
  const std::string path = platform::AbsolutePath(ptt);

  std::optional<FlashChipInfo> chip;
  if (!chipText.empty()) {
    const auto section = SectionOf(chipText);
    if (!section) {
      return PrintUsageError(options, final.command,
                             "--chip takes the chip's first two ID bytes in hex (EC,A1), not " + chipText);
    }
    FlashChipInfo info;
    const ProgramHome home = FindProgramHome();
    const std::string& folder = home.folder;
    const int32_t found = LookupChip(*section, info, folder);
    if (found == -1) {
      final.error = "FlashChip.ini not found in " + folder;
      final.explanation = "the chip parameter file is missing from the program folder";
      final.detail = home.problem;
      PrintFinal(options, final);
      return kExitFailed;
    }
    if (found != 0 || info.BlockSize <= 0 || info.BlockCount <= ReservedTailBlocks) {
      final.error = "未知芯片类型！";
      final.explanation = "FlashChip.ini in " + folder + " has no usable section [" + *section + "]";
      PrintFinal(options, final);
      return kExitFailed;
    }
    chip = info;
    final.fields["chip"] = Json{{"section", *section},
                                {"block_count", info.BlockCount},
                                {"block_size", info.BlockSize},
                                {"page_size", info.PageSize}};
  }

  PartitionTable table;
  CliMessages messages;
  PartitionTableParser parser(table, messages);
  std::string unreachable;
  const int32_t parsed = IsRegularFile(path, unreachable) ? parser.LoadPartitionTable(path) : -1;
  if (parsed != 0) {
    final.result = parsed;
    final.error = parsed < 0 ? "不能打开PTT文件，请确认该文件是否存在！ " + ptt : "解析PTT文件错误！";
    for (const auto& m : messages.Shown()) final.error += "\n" + m.text;
    final.explanation =
        ptt + ": " +
        (parsed < 0 ? (!unreachable.empty() ? "the partition table file cannot be reached: " + unreachable
                                            : std::string("the partition table file does not exist or is not a file"))
                    : PartitionTableExplanation(parsed, parser.PartitionErrorText(), parser.FileError(),
                                                !messages.Shown().empty()));
    PrintFinal(options, final);
    return kExitFailed;
  }

  const UpgradePlan planned = PlanUpgrade(table, chip ? &*chip : nullptr, range);
  std::vector<std::string> problems;
  for (const PlanProblem& p : planned.problems) problems.push_back(p.text);
  std::vector<std::string> lines;
  Json plan = Json::object();
  plan["range"] = range == 1 ? "code" : "code-and-fs";
  if (chip) {
    lines.push_back(Format("plan for chip %s: %d blocks of %d KiB",
                           final.fields["chip"]["section"].get<std::string>().c_str(), chip->BlockCount,
                           chip->BlockSize / 1024));
    if (planned.erasesWholeArea) {
      plan["erase"] = SpanJson(planned.erase);
      lines.push_back("erase: " + SpanText(planned.erase) +
                      Format(" (code and file system; bad blocks replaced from the reservoir at %d..%d)",
                             ReservoirStart(*chip), chip->BlockCount - 1));
    } else {
      plan["erase"] = "each partition's own blocks";
      lines.push_back("erase: each partition's own blocks (code area)");
    }
  } else {
    lines.push_back("plan in bytes (give --chip ID for blocks and the fit on the chip)");
  }

  // The boot image goes into block 0, patched with the partition table.
  plan["boot_image"] = Json{{"file", table.bootNandFileName}, {"bytes", table.bootNandFileSize}, {"block", 0}};
  lines.push_back(Format("boot image: %s, %u bytes -> block 0, programmed last", table.bootNandFileName.c_str(),
                         table.bootNandFileSize));

  Json parts = Json::array();
  for (const PlannedPartition& pp : planned.partitions) {
    Json p{{"index", pp.number},
           {"file", pp.file},
           {"offset", pp.offset},
           {"size", pp.size},
           {"content_size", pp.contentSize}};
    std::string line = Format("partition %d/%zu: %s, %u bytes -> offset 0x%X, size 0x%X", pp.number,
                              planned.partitions.size(), pp.file.c_str(), pp.contentSize, pp.offset, pp.size);
    if (planned.chipKnown) {
      p["blocks"] = SpanJson(pp.blocks);
      p["content_blocks"] = SpanJson(pp.contentBlocks);
      line += ": " + SpanText(pp.blocks) +
              Format(" (image in %lld)", static_cast<long long>(pp.contentBlocks.last - pp.contentBlocks.first + 1));
    }
    parts.push_back(p);
    lines.push_back(line);
  }
  plan["partitions"] = parts;
  final.fields["plan"] = plan;
  final.fields["problems"] = problems;
  final.result = 0;
  final.exit = problems.empty() ? kExitOk : kExitFailed;
  final.explanation =
      problems.empty() ? "the run would meet no problem the table and the chip show"
                       : Format("the run would meet %zu problem%s", problems.size(), problems.size() == 1 ? "" : "s");
  if (!options.json) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (!problems.empty()) {
      text += "problems:\n";
      for (const std::string& p : problems) text += "  " + p + "\n";
    }
    text = PrintableLines(text);  // names and paths of the table file
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!problems.empty()) {
      std::fprintf(stderr, "failed: %s\n", final.explanation.c_str());
      return final.exit;
    }
    std::fprintf(stderr, "no problems found\n");
    return final.exit;
  }
  PrintFinal(options, final);
  return final.exit;
}

}  // namespace tarnoset
