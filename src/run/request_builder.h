#pragma once
// What a run request gets from the user's choices, written once for every
// front end: the read-back folder and file, the partition table of an
// upgrade, the folder of the --verify read-back, and the own files of each
// handset among several. The front ends show the problems in their own way.

#include <cstdint>
#include <string>

#include "ptt/partition_parser.h"
#include "run/run_request.h"

namespace tarnoset {

// The read-back folder inside the request's program folder; every folder
// below is made there.
inline constexpr const char* kUploadFolderName = "upload_nand/";

// A folder that could not be made: its path and, when the system said so,
// why ("" when the path exists but is no folder).
struct FolderProblem {
  std::string folder;
  std::string reason;
};

// The read-back file of a read range: upload.ptt (by the partition table),
// upload_eerom.bin, upload_range.bin (any other range).
const char* ReadBackFileName(int32_t rangeIndex);

// ReadCode: makes <program folder>upload_nand/<handsetFolder> when it is
// missing, and points the data folder and the output path (by the range)
// into it. `handsetFolder` is "" or ends in '/'.
bool PrepareReadBack(RunRequest& request, const std::string& handsetFolder, FolderProblem* problem);

// How loading the table of an upgrade ended.
enum class TableLoad {
  kOk,
  kNoPath,       // no table was chosen
  kCannotOpen,   // not there, no file, or not readable
  kParseFailed,  // the parser's result says why
};

// What the parser said of a table that would not load.
struct TableProblem {
  std::string unreachable;  // the system's reason when the file cannot be reached
  int32_t parseResult = kPttOk;
  std::string partitionErrorText;  // the parser's PartitionErrorText
  std::string fileError;           // and its FileError
};

// Parses the partition table file at `path` into `table` (its messages go to
// `messages`) and, once parsed, makes it the request's table: the images
// are found in the table's folder, and the table path is the run's output
// path.
TableLoad LoadUpgradeTable(RunRequest& request, const std::string& path, PartitionTable& table, MessageSink& messages,
                           TableProblem* problem);

// The table as it stands (a table parsed earlier) for a run of any mode but
// read code: the table and its folder.
void UseTable(RunRequest& request, const PartitionTable& table);

// --verify: <program folder>upload_nand/verify/<handsetFolder>, made when
// missing, as the folder of the read-back that is compared.
bool PrepareVerifyFolder(RunRequest& request, const std::string& handsetFolder, FolderProblem* problem);

// One of several handsets in debug mode: its own dl_log_<name>.txt in the
// program folder and its own bbm_rcb.bin in upload_nand/<name>/ (made when
// missing), so that runs side by side do not overwrite one another's.
bool PrepareHandsetDebugFiles(RunRequest& request, const std::string& name, FolderProblem* problem);

}  // namespace tarnoset
