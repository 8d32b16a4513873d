#pragma once
// Text from outside (a device, a USB/IP server, a file) made safe to print on
// a terminal: a bus id that carries "\033[2J" must not clear the screen.
// Control characters (C0, DEL and the C1 range U+0080..U+009F) and bytes that
// are not UTF-8 are shown as "\xNN", one per byte; everything else, Chinese
// text included, stays as it is. JSON output escapes for itself and does not
// need this.

#include <string>
#include <string_view>

namespace tarnoset {

// One line: a line feed is escaped as well.
std::string PrintableText(std::string_view text);

// Several lines: the line ends (LF, CR LF) stay, each line is made printable.
std::string PrintableLines(std::string_view text);

}  // namespace tarnoset
