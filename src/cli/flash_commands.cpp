#include "cli/flash_commands.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/cli_messages.h"
#include "cli/link_options.h"
#include "cli/terminal_view.h"
#include "common/format.h"
#include "common/program_folder.h"
#include "core/run_view.h"
#include "core/work_mode.h"
#include "ptt/partition_parser.h"
#include "run/uart_loader.h"

namespace tarnoset {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUploadFolderName = "upload_nand/";
constexpr const char* kEeromWarning =
    "注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！\n确认要擦除?";

void PrintJson(const Json& json) {
  const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The progress bar of a terminal, drawn on stderr from the bar position, with
// speed and time left taken from the reporter's byte counters.
class ProgressBar {
 public:
  explicit ProgressBar(const RunReporter& reporter) : reporter_(reporter) {}

  void Draw(int32_t position) {
    const uint32_t done = reporter_.ProgressDone();
    const uint32_t total = reporter_.ProgressTotal();
    const auto now = Clock::now();
    // A new operation (its own counters) restarts the speed measurement.
    if (total != speedTotal_ || done < speedDone_) {
      speedTotal_ = total;
      speedDone_ = done;
      speedStart_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - speedStart_).count();
    const double speed = seconds > 0.2 ? (done - speedDone_) / seconds : 0.0;
    constexpr int kWidth = 30;
    const int filled = std::clamp(position, 0, 100) * kWidth / 100;
    std::string line = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kWidth - filled), '-') + Format("] %3d%%", position);
    if (speed > 0) {
      line += Format("  %7.1f KiB/s", speed / 1024);
      if (total >= done) {
        const auto left = static_cast<int>((total - done) / speed);
        line += Format("  %d:%02d left", left / 60, left % 60);
      }
    }
    line += "   ";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  // Ends the bar's line before other text is printed.
  void End() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  const RunReporter& reporter_;
  bool shown_ = false;
  uint32_t speedTotal_ = 0;
  uint32_t speedDone_ = 0;
  Clock::time_point speedStart_ = Clock::now();
};

std::optional<int32_t> RangeIndex(const std::string& text, const std::map<std::string, int32_t>& names) {
  const auto it = names.find(text);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

bool ParseHex(const std::string& text, uint32_t& value) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  return true;
}

int UsageError(const CliOptions& options, const std::string& text) {
  if (options.json) {
    PrintJson(Json{{"event", "result"}, {"exit", kExitUsage}, {"error", text}});
  } else {
    std::fprintf(stderr, "tarnoset-cli: %s\n", text.c_str());
  }
  return kExitUsage;
}

int NotStarted(const CliOptions& options, const std::string& text) {
  if (options.json) {
    PrintJson(Json{{"event", "result"}, {"exit", kExitFailed}, {"result", nullptr}, {"error", text}});
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  return kExitFailed;
}

// The terminal view with the bar drawn under it: the bar's line is ended
// before the view prints a line of its own.
class BarView final : public RunView {
 public:
  BarView(TerminalView& view, ProgressBar& bar) : view_(view), bar_(bar) {}

  void SetStatusText(const std::string& text) override {
    status_ = text;
    view_.SetStatusText(text);
  }
  void SetElapsedText(const std::string& text) override { view_.SetElapsedText(text); }
  void SetChipText(const std::string& text) override {
    if (text != chip_) bar_.End();
    chip_ = text;
    view_.SetChipText(text);
  }
  void Refresh() override {
    if (status_ != printedStatus_) {
      bar_.End();
      printedStatus_ = status_;
    }
    view_.Refresh();
  }
  void SetBarPosition(int32_t position) override {
    view_.SetBarPosition(position);
    bar_.Draw(position);
  }
  void SetBarColor(Rgb color) override { view_.SetBarColor(color); }
  void SetBarPercentText(bool on) override { view_.SetBarPercentText(on); }
  void SetBarText(const std::string& text) override { view_.SetBarText(text); }
  void ShowMessageBox(const std::string& text, const std::string& caption) override {
    bar_.End();
    view_.ShowMessageBox(text, caption);
  }
  void SetGridRows(int32_t rows) override { view_.SetGridRows(rows); }
  int32_t GridRows() const override { return view_.GridRows(); }
  void SetGridColumns(int32_t columns) override { view_.SetGridColumns(columns); }
  void SetGridFixed(int32_t rows, int32_t columns) override { view_.SetGridFixed(rows, columns); }
  void SetGridForeground(Rgb color) override { view_.SetGridForeground(color); }
  void SetGridCellText(int32_t row, int32_t column, const std::string& text) override {
    view_.SetGridCellText(row, column, text);
  }
  void SetGridColumnWidth(int32_t column, int32_t twips) override { view_.SetGridColumnWidth(column, twips); }
  void SetGridColumnAlignment(int32_t column, int32_t alignment) override {
    view_.SetGridColumnAlignment(column, alignment);
  }
  void SetGridCellColor(int32_t row, int32_t column, Rgb color) override { view_.SetGridCellColor(row, column, color); }
  void SetGridTopRow(int32_t row) override { view_.SetGridTopRow(row); }
  void InvalidateGrid() override { view_.InvalidateGrid(); }

 private:
  TerminalView& view_;
  ProgressBar& bar_;
  std::string status_, printedStatus_, chip_;
};

struct Job {
  WorkMode mode = WorkMode::CodeUpgrade;
  int32_t range = 0;
  uint32_t rangeStart = 0;
  uint32_t rangeEnd = 0;
  std::string outputPath;
  std::string dataFolder;
  PartitionTable table;
};

// Blocks the run marked "NG": bad blocks met and blocks that failed.
std::vector<int32_t> BlocksShownBad(const TerminalView& view, int32_t blockCount) {
  std::vector<int32_t> blocks;
  for (int32_t b = 0; b < blockCount; ++b) {
    if (view.CellText(b + 1, kStatusColumn) == "NG") blocks.push_back(b);
  }
  return blocks;
}

int RunJob(const CliOptions& options, const LinkOptions& link, const Job& job) {
  TerminalView view(options.json, stdout, stderr);
  UartLoader engine(link.port);
  ProgressBar bar(engine.Reporter());
  BarView barView(view, bar);
  if (!options.json && isatty(STDERR_FILENO) != 0) {
    engine.BindView(&barView);
  } else {
    engine.BindView(&view);
  }
  engine.SetOutputPath(job.outputPath);
  engine.SetDebugMode(link.debug);
  engine.SetRangeIndex(job.range);
  engine.SetRange(job.rangeStart, job.rangeEnd);
  engine.SetBaudChoice(BaudChoiceOf(link.baud));
  engine.SetDataFolder(job.dataFolder);
  engine.SetPartitionTable(job.table);
  if (link.debug) engine.Reporter().OpenLog();

  const int32_t result =
      RunWithInterrupt(engine, [&engine, &job] { return engine.Run(static_cast<int32_t>(job.mode)); });
  engine.Reporter().CloseLog();
  bar.End();
  const bool stopped = engine.StopRequested();
  const int exitStatus = ExitStatusOf(engine, result);
  const std::vector<int32_t> bad =
      engine.ChipIdentified() ? BlocksShownBad(view, engine.Chip().BlockCount) : std::vector<int32_t>{};

  if (options.json) {
    Json final{{"event", "result"},
               {"exit", exitStatus},
               {"result", result},
               {"stopped", stopped},
               {"status", view.LastStatus()},
               {"error", result == 0 ? std::string() : engine.ErrorMessage()}};
    if (job.mode == WorkMode::ReadCode) final["output"] = job.outputPath;
    final["blocks_ng"] = bad;
    PrintJson(final);
  } else if (stopped) {
    std::fprintf(stderr, "stopped\n");
  } else if (result == 0) {
    std::fprintf(stderr, "done\n");
  } else {
    std::fprintf(stderr, "failed: result %d, %s\n", result, engine.ErrorMessage().c_str());
  }
  return exitStatus;
}

std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

int Upgrade(const CliOptions& options, const LinkOptions& link, const std::string& ptt, const std::string& rangeText) {
  if (link.port.empty()) return UsageError(options, "upgrade needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0}, {"1", 1}, {"code-and-fs", 0}, {"code", 1}});
  if (!range) return UsageError(options, "upgrade --range takes 0, 1, code-and-fs or code, not " + rangeText);

  Job job;
  job.mode = WorkMode::CodeUpgrade;
  job.range = *range;
  job.outputPath = FullPath(ptt);
  CliMessages messages;
  if (!std::filesystem::is_regular_file(job.outputPath)) {
    return NotStarted(options, "不能打开PTT文件，请确认该文件是否存在！ " + ptt);
  }
  if (LoadPartitionTable(job.table, job.outputPath, messages) != 0) {
    std::string text = "解析PTT文件错误！";
    for (const auto& m : messages.Shown()) text += "\n" + m.text;
    return NotStarted(options, text);
  }
  job.dataFolder = job.table.dataFolder;
  return RunJob(options, link, job);
}

int Read(const CliOptions& options, const LinkOptions& link, const std::string& rangeText, const std::string& start,
         const std::string& end) {
  if (link.port.empty()) return UsageError(options, "read needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0}, {"1", 1}, {"2", 2}, {"ptt", 0}, {"eerom", 1}, {"area", 2}});
  if (!range) return UsageError(options, "read --range takes 0, 1, 2, ptt, eerom or area, not " + rangeText);
  Job job;
  job.mode = WorkMode::ReadCode;
  job.range = *range;
  if (*range == 2) {
    if (start.empty() || end.empty()) return UsageError(options, "read --range area needs --start and --end");
    if (!ParseHex(start, job.rangeStart) || !ParseHex(end, job.rangeEnd)) {
      return UsageError(options, "--start and --end take up to 8 hex digits");
    }
  }
  const std::string folder = ProgramFolder() + kUploadFolderName;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder)) return NotStarted(options, "创建目录失败！ " + folder);
  job.dataFolder = folder;
  job.outputPath = folder + (*range == 0 ? "upload.ptt" : *range == 1 ? "upload_eerom.bin" : "upload_range.bin");
  if (options.json) {
    PrintJson(Json{{"event", "output"}, {"path", job.outputPath}});
  } else {
    std::fprintf(stderr, "读取代码文件存储为: %s\n", job.outputPath.c_str());
  }
  return RunJob(options, link, job);
}

bool ConfirmEeromErase() {
  if (isatty(STDIN_FILENO) == 0) return false;
  std::fprintf(stderr, "警告！\n%s [是/否, y/N] ", kEeromWarning);
  std::fflush(stderr);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  const std::string a(answer);
  return a.rfind("y", 0) == 0 || a.rfind("Y", 0) == 0 || a.rfind("是", 0) == 0;
}

int Erase(const CliOptions& options, const LinkOptions& link, const std::string& rangeText, const std::string& start,
          const std::string& end, bool yes) {
  if (link.port.empty()) return UsageError(options, "erase needs --port NAME");
  const auto range = RangeIndex(rangeText, {{"0", 0},
                                            {"1", 1},
                                            {"2", 2},
                                            {"3", 3},
                                            {"4", 4},
                                            {"fs", 0},
                                            {"area", 1},
                                            {"code", 2},
                                            {"code-and-fs", 3},
                                            {"eerom", 4}});
  if (!range) {
    return UsageError(options, "erase --range takes 0..4, fs, area, code, code-and-fs or eerom, not " + rangeText);
  }
  Job job;
  job.mode = WorkMode::EraseFlash;
  job.range = *range;
  if (*range == 1) {
    if (start.empty() || end.empty()) return UsageError(options, "erase --range area needs --start and --end");
    if (!ParseHex(start, job.rangeStart) || !ParseHex(end, job.rangeEnd)) {
      return UsageError(options, "--start and --end take up to 8 hex digits");
    }
  }
  if (*range == 4 && !yes && !ConfirmEeromErase()) {
    return UsageError(options,
                      "erasing the EEROM area destroys the RF calibration and the IMEI: "
                      "confirm on a terminal or give --yes");
  }
  return RunJob(options, link, job);
}

}  // namespace

void RegisterFlashCommands(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  struct Args {
    std::string ptt, range = "0", start, end;
    bool yes = false;
  };
  auto upgradeArgs = std::make_shared<Args>();
  CLI::App* upgrade = app.add_subcommand("upgrade", "code upgrade: erase, program the partitions, then block 0");
  upgrade->add_option("--ptt", upgradeArgs->ptt, "partition table file")->required();
  upgrade->add_option("--range", upgradeArgs->range, "0 or code-and-fs (default), 1 or code");
  upgrade->callback([&options, &link, upgradeArgs] {
    options.command = [&options, &link, upgradeArgs] {
      return Upgrade(options, link, upgradeArgs->ptt, upgradeArgs->range);
    };
  });

  auto readArgs = std::make_shared<Args>();
  CLI::App* read = app.add_subcommand("read", "read the flash back into <home>/upload_nand/");
  read->add_option("--range", readArgs->range, "0 or ptt (default), 1 or eerom, 2 or area");
  read->add_option("--start", readArgs->start, "first byte address of the area (hex)");
  read->add_option("--end", readArgs->end, "last byte address of the area (hex)");
  read->callback([&options, &link, readArgs] {
    options.command = [&options, &link, readArgs] {
      return Read(options, link, readArgs->range, readArgs->start, readArgs->end);
    };
  });

  auto eraseArgs = std::make_shared<Args>();
  eraseArgs->range.clear();
  CLI::App* erase = app.add_subcommand("erase", "erase a range of the flash");
  erase->add_option("--range", eraseArgs->range, "0 fs, 1 area, 2 code, 3 code-and-fs, 4 eerom")->required();
  erase->add_option("--start", eraseArgs->start, "first byte address of the area (hex)");
  erase->add_option("--end", eraseArgs->end, "last byte address of the area (hex)");
  erase->add_flag("--yes", eraseArgs->yes, "erase the EEROM area without asking");
  erase->callback([&options, &link, eraseArgs] {
    options.command = [&options, &link, eraseArgs] {
      return Erase(options, link, eraseArgs->range, eraseArgs->start, eraseArgs->end, eraseArgs->yes);
    };
  });
}

}  // namespace tarnoset
