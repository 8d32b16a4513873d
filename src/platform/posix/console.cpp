/*
 * Answers questions about the console with isatty and argv, and reads a typed line while watching
 * a stop object.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace tarnoset::platform {

bool IsTerminal(StandardStream stream) {
  const int fd = stream == StandardStream::kInput    ? STDIN_FILENO
                 : stream == StandardStream::kOutput ? STDOUT_FILENO
                                                     : STDERR_FILENO;
  return ::isatty(fd) != 0;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  // With argc 0 the range from argv + 1 to argv + argc would run backwards.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void PrepareConsole() {}

std::string UserInterfaceLocale() { return ""; }

LineRead ReadTerminalLine(Waitable stop, size_t limit, std::string& line) {
  line.clear();
  for (;;) {
    WaitItem items[2] = {{STDIN_FILENO}, {stop}};
    const int ready = WaitForItems(items, 2, -1);
    if (ready < 0) return LineRead::kEnded;
    if (ready == 0) continue;
    // Checked before the input, so a stop wins even when typed bytes are ready too.
    if (items[1].got != 0) return LineRead::kStopped;
    // A byte at a time: what follows the line stays for the next reader.
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? LineRead::kEnded : LineRead::kLine;
    if (c == '\n') return LineRead::kLine;
    // Bytes past the limit are still consumed up to the newline, so they don't turn into the next
    // line: limit 3 and "abcde" give "abc".
    if (line.size() < limit) line += c;
  }
}

}  // namespace tarnoset::platform
