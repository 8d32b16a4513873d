#include "support/small_table.h"

#include <filesystem>

namespace tarnoset::test {

std::string WriteSmallTable(const TempDir& dir) {
  std::filesystem::create_directories(dir.File("fw"));
  dir.Write("fw/boot.bin", std::string(0x4000, '\x5A'));
  dir.Write("fw/kernel.bin", std::string(0x6000, '\x33'));
  dir.Write("fw/fw.ptt",
            "[partition_table_config_start]\r\nnumber_of_partition=1\r\nBootNand=boot.bin\r\n"
            "[partition#01]\r\npartition_id=0x10\r\npartition_name=kernel\r\npartition_path=kernel.bin\r\n"
            "partition_size=0x10000\r\npartition_offset=0x4000\r\npartition_protected=0\r\n");
  return dir.File("fw/fw.ptt");
}

}  // namespace tarnoset::test
