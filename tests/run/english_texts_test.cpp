// The English renderings of the system's texts for a terminal that is not
// Chinese: a system text is replaced wherever it stands in a line, what is not
// one (paths, names, numbers, errors of the operating system) stays.

#include "run/english_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarnoset {
namespace {

struct Case {
  const char* text;
  const char* english;
};

TEST(InEnglishTest, RendersSystemTextsAndKeepsTheRest) {
  const Case cases[] = {
      {"请打开手机！", "switch the handset on"},
      {"打开串口失败！", "opening the serial port failed"},
      {"改变波特率到115200！", "switching the line to 115200 bits/s"},
      {"改变波特率到115200失败！", "switching the line to 115200 bits/s failed"},
      {"代码升级！", "code upgrade"},
      {"代码升级", "code upgrade"},
      // Texts that carry a path or a reason after them.
      {"创建目录失败！ /tmp/x/upload_nand/: Permission denied",
       "creating the folder failed: /tmp/x/upload_nand/: Permission denied"},
      {"failed: 未知芯片类型！ (the NAND chip could not be identified (result -7))",
       "failed: unknown chip type (the NAND chip could not be identified (result -7))"},
      {"[Tarnoset] 不能打开文件: /tmp/数据.bin", "[Tarnoset] cannot open the file: /tmp/数据.bin"},
      // Texts that are English already, and a name that is no system text.
      {"Write partition_#01...", "Write partition_#01..."},
      {"read-back parti_03_配置: 50%", "read-back parti_03_配置: 50%"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InEnglish(c.text), c.english) << c.text;
}

TEST(InEnglishTest, EveryChineseTextOfTheRunHasARendering) {
  // The texts the engines show on a terminal, as they stand in the code.
  const char* texts[] = {
      "请打开手机！",
      "打开串口失败！",
      "连接手机失败！",
      "改变波特率到115200！",
      "改变波特率到115200失败！",
      "BootLoader启动失败!",
      "改变波特率到921600!",
      "改变波特率到921600失败！",
      "改变波特率到460800!",
      "改变波特率到失败！",
      "读NAND FLash ID错误！",
      "芯片类型错误！",
      "未知芯片类型！",
      "参数定义错误！",
      "代码升级！",
      "读取EEROM数据！",
      "读取FLASH数据！",
      "解析PTT文件错误！",
      "不能打开PTT文件，请确认该文件是否存在！",
      "创建目录失败！",
      "读取代码文件存储为: ",
      "注意：\n选择该项，将擦除手机内部的所有数据，包括射频校准参数、IMEI号码等！\n确认要擦除?",
  };
  for (const char* t : texts) {
    const std::string english = InEnglish(t);
    const bool ascii = std::all_of(english.begin(), english.end(), [](char c) { return (c & 0x80) == 0; });
    EXPECT_TRUE(ascii) << t << " -> " << english;
    EXPECT_FALSE(english.empty()) << t;
  }
}

TEST(InEnglishTest, ChineseLocalesByName) {
  const std::pair<const char*, bool> cases[] = {
      {"zh_CN.UTF-8", true}, {"zh_TW.Big5", true},   {"zh", true},     {"C", false},
      {"C.UTF-8", false},    {"en_US.UTF-8", false}, {"POSIX", false}, {"", false},
  };
  for (const auto& [locale, chinese] : cases) EXPECT_EQ(IsChineseLocale(locale), chinese) << locale;
}

}  // namespace
}  // namespace tarnoset
