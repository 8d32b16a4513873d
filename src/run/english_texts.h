#pragma once
// English renderings of the system's own texts (status lines, errors,
// message boxes, the EEROM question), for a terminal whose locale is not
// Chinese. The texts themselves stay as they are everywhere else: in the JSON
// stream, in dl_log.txt and in the window. One table, here, beside the English
// explanations of the results (result_texts.h).

#include <string>
#include <string_view>

namespace tarnoset {

// `text` with every system text in it replaced by its English rendering;
// what is not a system text (a path, a number, a partition name, an error
// of the operating system) stays as it is.
std::string InEnglish(std::string_view text);

// Whether a locale name (the value of LC_ALL, LC_MESSAGES or LANG, or
// Windows' "zh-CN") is Chinese: "zh_CN.UTF-8", "zh_TW", "zh".
bool IsChineseLocale(std::string_view locale);

// The locale that decides the language of messages: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, as the C library takes it;
// when none is, the system's display language on Windows, "" on POSIX.
std::string MessagesLocale();

}  // namespace tarnoset
