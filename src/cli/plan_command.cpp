#include "cli/plan_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/cli_messages.h"
#include "cli/final_result.h"
#include "cli/json_output.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/program_folder.h"
#include "flash/chip_identification.h"
#include "flash/read_back.h"
#include "link/flash_chip.h"
#include "ptt/partition_parser.h"
#include "run/result_texts.h"

namespace tarnoset {
namespace {

// "EC,A1", "ec a1" or "EC,A1,00,15": the section of the first two bytes.
std::optional<std::string> SectionOf(const std::string& text) {
  unsigned a = 0, b = 0;
  char sep = 0;
  if (std::sscanf(text.c_str(), "%2x%c%2x", &a, &sep, &b) != 3 || (sep != ',' && sep != ' ' && sep != ':')) {
    return std::nullopt;
  }
  return ChipSection(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
}

struct Span {
  int64_t first = 0;  // blocks first..last, inclusive
  int64_t last = -1;
};

Json SpanJson(const Span& s) { return Json{{"first", s.first}, {"last", s.last}}; }
std::string SpanText(const Span& s) {
  return s.last < s.first
             ? std::string("no block")
             : Format("blocks %lld..%lld", static_cast<long long>(s.first), static_cast<long long>(s.last));
}

}  // namespace

int DryRun(const CliOptions& options, const std::string& ptt, int32_t range, const std::string& chipText) {
  FinalResult final;
  final.command = "upgrade --dry-run";
  std::error_code ec;
  const std::string path = std::filesystem::absolute(ptt, ec).string();

  std::optional<FlashChipInfo> chip;
  if (!chipText.empty()) {
    const auto section = SectionOf(chipText);
    if (!section) {
      return PrintUsageError(options, final.command,
                             "--chip takes the chip's first two ID bytes in hex (EC,A1), not " + chipText);
    }
    FlashChipInfo info;
    const std::string folder = ProgramFolder();
    const int32_t found = LookupChip(*section, info, folder);
    if (found == -1) {
      final.error = "FlashChip.ini not found in " + folder;
      final.explanation = "the chip parameter file is missing from the program folder";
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
  const int32_t parsed = std::filesystem::is_regular_file(path) ? parser.LoadPartitionTable(path) : -1;
  if (parsed != 0) {
    final.result = parsed;
    final.error = parsed < 0 ? "不能打开PTT文件，请确认该文件是否存在！ " + ptt : "解析PTT文件错误！";
    for (const auto& m : messages.Shown()) final.error += "\n" + m.text;
    final.explanation = ptt + ": " +
                        (parsed < 0 ? std::string("the partition table file does not exist or is not a file")
                                    : PartitionTableExplanation(parsed, parser.PartitionErrorText(), parser.FileError(),
                                                                !messages.Shown().empty()));
    PrintFinal(options, final);
    return kExitFailed;
  }

  std::vector<std::string> problems;
  std::vector<std::string> lines;
  const int64_t blockSize = chip ? chip->BlockSize : 0;
  const int64_t blocks = chip ? chip->BlockCount : 0;
  const int64_t areaEnd = blocks - ReservedTailBlocks;  // exclusive end of what an upgrade may use
  Json plan = Json::object();
  plan["range"] = range == 1 ? "code" : "code-and-fs";
  if (chip) {
    lines.push_back(Format("plan for chip %s: %lld blocks of %lld KiB",
                           final.fields["chip"]["section"].get<std::string>().c_str(), static_cast<long long>(blocks),
                           static_cast<long long>(blockSize / 1024)));
    if (range != 1) {
      const Span erase{1, areaEnd - 1};
      plan["erase"] = SpanJson(erase);
      lines.push_back("erase: " + SpanText(erase) + " (code and file system; bad blocks replaced from the reservoir " +
                      Format("at %lld..%lld)", static_cast<long long>(ReservoirStart(static_cast<int32_t>(blocks))),
                             static_cast<long long>(blocks - 1)));
    } else {
      plan["erase"] = "each partition's own blocks";
      lines.push_back("erase: each partition's own blocks (code area)");
    }
  } else {
    lines.push_back("plan in bytes (give --chip ID for blocks and the fit on the chip)");
  }

  // The boot image goes into block 0, patched with the partition table.
  Json boot{{"file", table.bootNandFileName}, {"bytes", table.bootNandFileSize}, {"block", 0}};
  lines.push_back(Format("boot image: %s, %u bytes -> block 0, programmed last", table.bootNandFileName.c_str(),
                         table.bootNandFileSize));
  if (chip && table.bootNandFileSize > static_cast<uint64_t>(blockSize)) {
    problems.push_back(Format("the boot image (%u bytes) is larger than block 0 (%lld bytes)", table.bootNandFileSize,
                              static_cast<long long>(blockSize)));
  }
  plan["boot_image"] = boot;

  Json parts = Json::array();
  struct Placed {
    int index;
    int64_t start, end;  // bytes
  };
  std::vector<Placed> placed;
  for (int32_t i = 0; i < table.count; ++i) {
    const PartitionEntry& e = table.entries[static_cast<size_t>(i)];
    const std::string& file = table.fileNames[static_cast<size_t>(i)];
    const int64_t start = e.offset;
    const int64_t end = static_cast<int64_t>(e.offset) + e.size;
    Json p{{"index", i + 1}, {"file", file}, {"offset", e.offset}, {"size", e.size}, {"content_size", e.contentSize}};
    std::string line = Format("partition %d/%d: %s, %u bytes -> offset 0x%X, size 0x%X", i + 1, table.count,
                              file.c_str(), e.contentSize, e.offset, e.size);
    if (chip) {
      const Span area{start / blockSize, end / blockSize - 1};
      const int64_t contentBlocks = (static_cast<int64_t>(e.contentSize) + blockSize - 1) / blockSize;
      const Span content{area.first, area.first + contentBlocks - 1};
      p["blocks"] = SpanJson(area);
      p["content_blocks"] = SpanJson(content);
      line += ": " + SpanText(area) + Format(" (image in %lld)", static_cast<long long>(contentBlocks));
      if (start % blockSize != 0) {
        problems.push_back(Format("partition %d (%s): offset 0x%X is not on a block boundary (0x%llX)", i + 1,
                                  file.c_str(), e.offset, static_cast<unsigned long long>(blockSize)));
      }
      if (e.size % blockSize != 0) {
        problems.push_back(
            Format("partition %d (%s): size 0x%X is not a whole number of blocks; its last, partial "
                   "block is not erased",
                   i + 1, file.c_str(), e.size));
      }
      if (area.first == 0) {
        problems.push_back(
            Format("partition %d (%s) starts in block 0, which holds the boot image", i + 1, file.c_str()));
      }
      if (end > blocks * blockSize) {
        problems.push_back(Format("partition %d (%s) ends at block %lld, past the chip's %lld blocks", i + 1,
                                  file.c_str(), static_cast<long long>((end - 1) / blockSize),
                                  static_cast<long long>(blocks)));
      } else if (end > areaEnd * blockSize) {
        problems.push_back(Format(
            "partition %d (%s) ends at block %lld, inside the reserved tail (EEROM and "
            "reservoir) that starts at block %lld",
            i + 1, file.c_str(), static_cast<long long>((end - 1) / blockSize), static_cast<long long>(areaEnd)));
      }
    }
    for (const Placed& other : placed) {
      if (start < other.end && other.start < end) {
        problems.push_back(Format("partition %d (%s) overlaps partition %d", i + 1, file.c_str(), other.index + 1));
      }
    }
    placed.push_back({i, start, end});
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
