/*
 * Fills a RunRequest with the paths and the partition table its run will use. The folder functions
 * build a name below the program folder by plain concatenation, have one helper make it, and then
 * store the result in the request. programFolder must therefore be set beforehand and end in a
 * separator. An upgrade instead takes its data folder from the parsed table.
 */
#include "run/request_builder.h"

#include <filesystem>

#include "common/files.h"
#include "core/work_mode.h"
#include "platform/files.h"

namespace tarnoset {
namespace {

// Makes the folder (and those above it) when missing.
bool MakeFolder(const std::string& folder, FolderProblem* problem) {
  const std::filesystem::path path = platform::PathFromUtf8(folder);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  // Its return value is no sign of failure, since it is also false when the folder already exists.
  // The error code and a second look at the path decide instead; the call also replaces what the
  // first look left in `ec`.
  std::filesystem::create_directories(path, ec);
  if (!ec && std::filesystem::is_directory(path, ec)) return true;
  if (problem) *problem = FolderProblem{folder, ec ? ec.message() : std::string()};
  return false;
}

}  // namespace

const char* ReadBackFileName(int32_t rangeIndex) {
  if (rangeIndex == static_cast<int32_t>(ReadRange::ByPartitionTable)) return "upload.ptt";
  if (rangeIndex == static_cast<int32_t>(ReadRange::Eerom)) return "upload_eerom.bin";
  return "upload_range.bin";
}

bool PrepareReadBack(RunRequest& request, const std::string& handsetFolder, FolderProblem* problem) {
  // With the program folder "/tmp/t/" and the handset folder "a/" this is "/tmp/t/upload_nand/a/",
  // so a file name can be appended directly.
  const std::string folder = request.programFolder + kUploadFolderName + handsetFolder;
  if (!MakeFolder(folder, problem)) return false;
  request.dataFolder = folder;
  request.outputPath = folder + ReadBackFileName(request.rangeIndex);
  return true;
}

TableLoad LoadUpgradeTable(RunRequest& request, const std::string& path, PartitionTable& table, MessageSink& messages,
                           TableProblem* problem) {
  if (path.empty()) return TableLoad::kNoPath;
  std::string unreachable;
  if (!IsRegularFile(path, unreachable)) {
    if (problem) problem->unreachable = unreachable;
    return TableLoad::kCannotOpen;
  }
  PartitionTableParser parser(table, messages);
  if (const int32_t parsed = parser.LoadPartitionTable(path); parsed != kPttOk) {
    if (problem) {
      problem->parseResult = parsed;
      problem->partitionErrorText = parser.PartitionErrorText();
      problem->fileError = parser.FileError();
    }
    return TableLoad::kParseFailed;
  }
  // Reached only after a clean parse, so a table that fails to load leaves the request as it was.
  UseTable(request, table);
  request.outputPath = path;
  return TableLoad::kOk;
}

void UseTable(RunRequest& request, const PartitionTable& table) {
  request.table = table;
  request.dataFolder = table.dataFolder;
}

bool PrepareVerifyFolder(RunRequest& request, const std::string& handsetFolder, FolderProblem* problem) {
  const std::string folder = request.programFolder + kUploadFolderName + "verify/" + handsetFolder;
  if (!MakeFolder(folder, problem)) return false;
  request.verifyFolder = folder;
  return true;
}

bool PrepareHandsetDebugFiles(RunRequest& request, const std::string& name, FolderProblem* problem) {
  const std::string own = request.programFolder + kUploadFolderName + name + "/";
  // The log lies outside the folder made next, so its path is set first and stays set even when
  // that folder cannot be made.
  request.logPath = request.programFolder + "dl_log_" + name + ".txt";
  if (!MakeFolder(own, problem)) return false;
  request.badBlockMapPath = own + "bbm_rcb.bin";
  return true;
}

}  // namespace tarnoset
