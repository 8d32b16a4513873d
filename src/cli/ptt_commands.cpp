#include "cli/ptt_commands.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli_messages.h"
#include "cli/final_result.h"
#include "cli/json_output.h"
#include "common/format.h"
#include "common/printable.h"
#include "platform/console.h"
#include "platform/files.h"
#include "ptt/partition_parser.h"
#include "ptt/table_text.h"
#include "run/english_texts.h"
#include "run/result_texts.h"

namespace tarnoset {
namespace {

// One parse with all it left behind. Both commands start with a fresh one, since the parser writes
// into `table` and `messages` directly.
struct ParsedTable {
  PartitionTable table;
  CliMessages messages;
  int32_t result = 0;
  std::string partitionError;  // "GET Partition parameter.." when a partition ended the parse
  std::string fileError;       // why the table file could not be read
};

// The parser takes a full path, as the file dialog gives it; the data folder
// is its folder.
void Parse(const std::string& file, ParsedTable& parsed) {
  PartitionTableParser parser(parsed.table, parsed.messages);
  parsed.result = parser.LoadPartitionTable(platform::AbsolutePath(file));
  parsed.partitionError = parser.PartitionErrorText();
  parsed.fileError = parser.FileError();
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Format("%02x", bytes[i]);
  return out;
}

Json MessagesJson(const ParsedTable& parsed) {
  Json list = Json::array();
  for (const auto& m : parsed.messages.Shown()) list.push_back(m.text);
  return list;
}

// Name and digest are written as hex because they are raw bytes: the JSON library throws on a
// string that is not valid UTF-8. The bytes of "abc" come out as "616263".
Json EntryJson(const PartitionEntry& e, const std::string& file) {
  Json j;
  j["index"] = e.index;
  j["id"] = e.id;
  j["size"] = e.size;
  j["content_size"] = e.contentSize;
  j["offset"] = e.offset;
  j["free_space"] = e.freeSpace;
  j["protected"] = e.protectedValue;
  j["shadow"] = e.shadow;
  j["shadow_address"] = e.shadowAddress;
  j["execute_address"] = e.executeAddress;
  j["load"] = e.load;
  j["exec"] = e.exec;
  j["header"] = e.header;
  j["flags"] = e.flags;
  j["name"] = Hex(e.name.data(), e.name.size());
  j["digest"] = Hex(e.digest.data(), e.digest.size());
  j["file"] = file;
  return j;
}

// Shared by both commands so that exit status and wording agree. Any result other than 0 is a
// failure, and its explanation starts with the file as the user typed it.
FinalResult ParseFinal(const std::string& command, const std::string& file, const ParsedTable& parsed) {
  FinalResult f;
  f.command = command;
  f.result = parsed.result;
  f.exit = parsed.result == 0 ? kExitOk : kExitFailed;
  if (parsed.result != 0) {
    f.error = "解析PTT文件错误！";
    if (!parsed.partitionError.empty()) f.error += " " + parsed.partitionError;
  }
  f.explanation = parsed.result == 0
                      ? "done"
                      : file + ": " +
                            PartitionTableExplanation(parsed.result, parsed.partitionError, parsed.fileError,
                                                      !parsed.messages.Shown().empty());
  return f;
}

// The table text is the window's, with CR LF line ends; a terminal shows
// plain LF lines.
std::string ForTerminal(std::string text) {
  // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR or one at
  // the very end stays.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

int Show(const CliOptions& options, const std::string& file) {
  ParsedTable parsed;
  Parse(file, parsed);
  std::string text = parsed.result == 0 ? BuildTableText(parsed.table) : std::string();
  FinalResult f = ParseFinal("ptt show", file, parsed);
  if (options.json) {
    f.fields["text"] = text;
    f.fields["messages"] = MessagesJson(parsed);
    PrintFinal(options, f);
    return f.exit;
  }
  // The table's names and paths are the file's.
  text = PrintableLines(text);
  if (platform::IsTerminal(platform::StandardStream::kOutput)) text = ForTerminal(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (parsed.result != 0) {
    for (const auto& m : parsed.messages.Shown()) {
      const std::string line = PrintableText(m.caption) + ": " + PrintableLines(m.text) + "\n";
      std::fputs((options.english ? InEnglish(line) : line).c_str(), stderr);
    }
    if (!parsed.partitionError.empty()) std::fprintf(stderr, "%s\n", PrintableLines(parsed.partitionError).c_str());
    std::fprintf(stderr, "partition table file not parsed (result %d): %s\n", parsed.result,
                 PrintableLines(f.explanation).c_str());
  }
  return f.exit;
}

int Dump(const std::string& file) {
  ParsedTable parsed;
  Parse(file, parsed);
  const PartitionTable& t = parsed.table;
  Json j = FinalJson(ParseFinal("ptt dump", file, parsed));
  j["count"] = t.count;
  j["boot_nand_file"] = t.bootNandFileName;
  j["boot_nand_size"] = t.bootNandFileSize;
  j["data_folder"] = t.dataFolder;
  Json entries = Json::array();
  // `fileNames` runs parallel to `entries` and must be at least as long. After a failed parse this
  // lists whatever entries the table holds.
  for (size_t i = 0; i < t.entries.size(); ++i) entries.push_back(EntryJson(t.entries[i], t.fileNames[i]));
  j["entries"] = entries;
  j["messages"] = MessagesJson(parsed);
  PrintJson(j);
  return parsed.result == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void RegisterPttCommands(CLI::App& app, CliOptions& options) {
  CLI::App* ptt = app.add_subcommand("ptt", "partition table files");
  ptt->require_subcommand(1);

  // Both subcommands can share this string because exactly one of them is accepted per call. The
  // callbacks hold it by shared pointer, which keeps it alive until the stored command runs, long
  // after this function has returned.
  auto file = std::make_shared<std::string>();
  CLI::App* show = ptt->add_subcommand("show", "parse a partition table file and print its table text");
  show->add_option("FILE", *file, "partition table file (.ptt)")->required();
  // The callback fires while the command line is being parsed and only records the work. `options`
  // is captured by reference and must outlive the stored command.
  show->callback([&options, file] { options.command = [&options, file] { return Show(options, *file); }; });

  CLI::App* dump = ptt->add_subcommand("dump", "parse a partition table file and print every record as JSON");
  dump->add_option("FILE", *file, "partition table file (.ptt)")->required();
  dump->callback([&options, file] { options.command = [file] { return Dump(*file); }; });
}

}  // namespace tarnoset
