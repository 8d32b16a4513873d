/*
 * Conversions between byte text, UTF-16 units and GUIDs, plus case-insensitive comparison. They
 * share no state. Guid::Parse checks the fixed layout first and then hands each digit group to
 * Hex, which rejects anything that is not a hex digit, so a misplaced hyphen also fails.
 */
#include "kernel/strings.h"

#include <cctype>
#include <cstdio>

namespace tarnoset::kernel {

UnicodeString MakeUnicode(std::string_view text) {
  UnicodeString result;
  result.Buffer.reserve(text.size());
  // The step through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (char c : text) result.Buffer.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return result;
}

std::string Narrow(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char16_t unit : text) result.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  return result;
}

std::string Guid::ToString() const {
  // 38 characters and the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", Data1, Data2, Data3, Data4[0],
                Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
  return text;
}

namespace {

// Does not check the length: the callers pass at most 12 digits (48 bits), well within the 64-bit
// value.
std::optional<uint64_t> Hex(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  // The size is tested first, which keeps the fixed indexes in range.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-') {
    return std::nullopt;
  }
  auto d1 = Hex(text.substr(1, 8));
  auto d2 = Hex(text.substr(10, 4));
  auto d3 = Hex(text.substr(15, 4));
  auto d4a = Hex(text.substr(20, 4));
  auto d4b = Hex(text.substr(25, 12));
  if (!d1 || !d2 || !d3 || !d4a || !d4b) return std::nullopt;
  Guid guid;
  guid.Data1 = static_cast<uint32_t>(*d1);
  guid.Data2 = static_cast<uint16_t>(*d2);
  guid.Data3 = static_cast<uint16_t>(*d3);
  guid.Data4[0] = static_cast<uint8_t>(*d4a >> 8);
  guid.Data4[1] = static_cast<uint8_t>(*d4a);
  // Takes the 48-bit value from the top byte down: "7dc30a9f51e9" puts 0x7d in Data4[2] (shift 40)
  // and 0xe9 in Data4[7] (shift 0).
  for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<uint8_t>(*d4b >> (40 - 8 * i));
  return guid;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace tarnoset::kernel
