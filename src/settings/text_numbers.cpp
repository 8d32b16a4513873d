#include "settings/text_numbers.h"

namespace tarnoset {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Skips white space and a sign; returns true for a minus.
bool SkipSpaceAndSign(std::string_view text, size_t& i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return negative;
}

}  // namespace

int32_t DecimalToInt32(std::string_view text) {
  size_t i = 0;
  const bool negative = SkipSpaceAndSign(text, i);
  // Accumulate the magnitude, capped just above what 32 bits can hold.
  uint64_t magnitude = 0;
  for (; i < text.size() && DigitValue(text[i]) < 10; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(DigitValue(text[i]));
    if (magnitude > 0x80000000ull) magnitude = 0x80000001ull;
  }
  if (negative) return magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint32_t TextToUint32(std::string_view text, int base) {
  size_t i = 0;
  const bool negative = SkipSpaceAndSign(text, i);
  // "0x" is a prefix only when a hex digit follows; otherwise the 0 alone is
  // the number, as strtoul reads "0xg".
  if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      DigitValue(text[i + 2]) < 16) {
    i += 2;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && DigitValue(text[i]) < base; ++i) {
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(text[i]));
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;
    }
  }
  if (overflow) return 0xFFFFFFFFu;
  const auto result = static_cast<uint32_t>(value);
  return negative ? 0u - result : result;
}

}  // namespace tarnoset
