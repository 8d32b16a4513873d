#include "common/printable.h"

#include "common/format.h"

namespace tarnoset {
namespace {

// The length of the well-formed UTF-8 sequence at `i` (shortest form, no
// surrogates, at most U+10FFFF), 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto trail = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return trail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!trail(1) || !trail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!trail(1) || !trail(2) || !trail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void Escape(std::string& out, std::string_view bytes) {
  for (char c : bytes) out += Format("\\x%02X", static_cast<unsigned char>(c));
}

std::string Printable(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      Escape(out, text.substr(i, 1));
      ++i;
      continue;
    }
    const std::string_view piece = text.substr(i, n);
    const bool lineEnd = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    const bool c0 = n == 1 && (c < 0x20 || c == 0x7F) && !(keepLineFeeds && lineEnd);
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0;
    if (c0 || c1)
      Escape(out, piece);
    else
      out += piece;
    i += n;
  }
  return out;
}

}  // namespace

std::string PrintableText(std::string_view text) { return Printable(text, false); }

std::string PrintableLines(std::string_view text) { return Printable(text, true); }

}  // namespace tarnoset
