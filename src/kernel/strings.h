#pragma once
// Counted wide strings and GUIDs, as the kernel's interfaces carry them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoset::kernel {

// UNICODE_STRING: UTF-16 units with their count; not NUL-terminated.
struct UnicodeString {
  std::u16string Buffer;

  // Length in bytes, as the counted string records it.
  uint16_t Length() const { return static_cast<uint16_t>(Buffer.size() * 2); }
  bool Empty() const { return Buffer.empty(); }
  // RtlFreeUnicodeString.
  void Free() {
    Buffer.clear();
    Buffer.shrink_to_fit();
  }
};

// ASCII / Latin-1 text widened unit by unit, and narrowed back (units above
// 0xFF become '?').
UnicodeString MakeUnicode(std::string_view text);
std::string Narrow(std::u16string_view text);

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
  // "{2a0bb37d-7676-4393-b666-7dc30a9f51e9}"
  std::string ToString() const;
  // Accepts the braced form, any case.
  static std::optional<Guid> Parse(std::string_view text);
};

// ASCII case-insensitive comparison of names and paths.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace tarnoset::kernel
