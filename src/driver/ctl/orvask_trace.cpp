// orvask-trace FILE: prints the records of a debug-print collector's file,
// one line each: time (UTC), driver name, message.

#include <cstdio>
#include <string>

#include "common/files.h"
#include "common/version.h"
#include "driver/trace.h"

// Returns 0 when the file was read, 1 when it could not be, and 2 for a wrong number of arguments.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("orvask-trace %s\n", tarnoset::kVersion);
    return 0;
  }
  // The count is tested first, so argv[1] is read only when it exists. Help that was asked for
  // goes to standard output with status 0.
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: orvask-trace FILE | --version\n"
                 "Prints the trace records that the collector wrote to FILE.\n");
    return argc == 2 ? 0 : 2;
  }
  std::string bytes;
  std::string error;
  if (!tarnoset::ReadWholeFile(argv[1], bytes, &error)) {
    std::fprintf(stderr, "orvask-trace: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  size_t truncated = 0;
  const auto records =
      tarnoset::orvask::ParseTraceRecords({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &truncated);
  for (const auto& record : records) std::printf("%s\n", tarnoset::orvask::FormatTraceRecord(record).c_str());
  // The complete records are already printed by now; a cut last record adds this warning but
  // leaves the status at 0.
  if (truncated > 0) std::fprintf(stderr, "orvask-trace: the last record is cut short\n");
  return 0;
}
