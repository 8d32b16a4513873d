#include "run/english_texts.h"

#include <cstdlib>

#include "platform/console.h"

namespace tarnoset {
namespace {

struct Rendering {
  std::string_view system;
  std::string_view english;
};

// Longer texts come before the shorter ones they contain ("代码升级！" before
// "代码升级"), so that the first match is the whole text.
constexpr Rendering kRenderings[] = {
    // Serial run and UART boot.
    {"请打开手机！", "switch the handset on"},
    {"打开串口失败！", "opening the serial port failed"},
    {"连接手机失败！", "connecting to the handset failed"},
    {"改变波特率到115200失败！", "switching the line to 115200 bits/s failed"},
    {"改变波特率到921600失败！", "switching the line to 921600 bits/s failed"},
    {"改变波特率到失败！", "switching the line to 460800 bits/s failed"},
    {"改变波特率到115200！", "switching the line to 115200 bits/s"},
    {"改变波特率到921600!", "switching the line to 921600 bits/s"},
    {"改变波特率到460800!", "switching the line to 460800 bits/s"},
    {"BootLoader启动失败!", "the RAM loader did not start"},
    // Chip identification.
    {"读NAND FLash ID错误！", "reading the NAND flash ID failed"},
    {"芯片类型错误！", "wrong chip type"},
    {"未知芯片类型！", "unknown chip type"},
    {"参数定义错误！", "the chip's parameters are not usable"},
    // The operation phase.
    {"代码升级！", "code upgrade"},
    {"读取EEROM数据！", "reading the EEROM data"},
    {"读取FLASH数据！", "reading the flash data"},
    // Start and the partition table file.
    {"不能打开PTT文件，请确认该文件是否存在！", "cannot open the partition table file, check that it exists:"},
    {"解析PTT文件错误！", "the partition table file could not be parsed"},
    {"请选择PTT文件！", "choose a partition table file"},
    {"不能打开文件: ", "cannot open the file: "},
    {"创建目录失败！", "creating the folder failed:"},
    {"读取代码文件存储为: ", "read-back files go to: "},
    {"输入参数错误，结束地址小于开始地址！", "wrong input: the end address is below the start address"},
    // The EEROM question.
    {"注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！\n确认要擦除?",
     "Note:\nthis choice erases all data inside the handset, including the RF calibration parameters and the "
     "IMEI number!\nErase it?"},
    {"警告！", "Warning!"},
    {"[是/否, y/N]", "[y/N]"},
    // Work modes and ranges, where a message names them.
    {"代码和文件系统", "code and file system"},
    {"代码升级", "code upgrade"},
    {"读FLASH数据", "read flash data"},
    {"读取代码", "read code"},
    {"依据分区表", "by the partition table"},
    {"指定区域", "given area"},
    {"代码区域", "code area"},
    {"文件系统", "file system"},
    {"擦除", "erase"},
    {"错误", "error"},
};

}  // namespace

std::string InEnglish(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Rendering* found = nullptr;
    for (const Rendering& r : kRenderings) {
      if (text.compare(i, r.system.size(), r.system) == 0) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      out += text[i++];
      continue;
    }
    out += found->english;
    i += found->system.size();
  }
  return out;
}

bool IsChineseLocale(std::string_view locale) { return locale.substr(0, 2) == "zh"; }

std::string MessagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  // Windows keeps the language in the user's settings instead.
  return platform::UserInterfaceLocale();
}

}  // namespace tarnoset
