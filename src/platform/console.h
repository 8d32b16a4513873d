#pragma once
// The console a command-line program runs in: whether its standard streams
// are a terminal, its command line as UTF-8, and UTF-8 output.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/waits.h"

namespace tarnoset::platform {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is a terminal (a console on Windows), false for a
// file, a pipe or the null device.
bool IsTerminal(StandardStream stream);

// The program's arguments after its name, as UTF-8. On Windows `argv` is in
// the ANSI code page and has lost what that cannot hold (a Chinese file
// name on a Western system): the wide command line is read instead.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Makes the console show UTF-8 text as the programs print it, and take the
// terminal's escape sequences (the progress line clears what a longer line
// left behind). On Windows its code page and its virtual terminal mode;
// nothing on POSIX, where the terminal's locale does that.
void PrepareConsole();

// The language the user reads the system in, as a locale name ("zh-CN"):
// Windows' display language; "" on POSIX, where the locale variables say it.
std::string UserInterfaceLocale();

enum class LineRead { kLine, kStopped, kEnded };
// One line typed on the terminal of the standard input, without its line
// end, as UTF-8; at most `limit` bytes are kept. kStopped when `stop` became
// ready first (the line typed so far is dropped), kEnded when the input
// ended or failed.
LineRead ReadTerminalLine(Waitable stop, size_t limit, std::string& line);

}  // namespace tarnoset::platform
