#pragma once
// The trace channel's formatter: a small printf of its own with the
// conversions the driver's trace lines use, into a fixed buffer.
//
//   %c %C      the low byte of a 32-bit value (wide character)
//   %d %i %u   32-bit decimal, signed or not
//   %x         32-bit uppercase hex: width 1..7 digits exactly (the lowest),
//              else 8 with leading zeros
//   %l %L      64-bit uppercase hex, width digits (default 16): above 8, the
//              high half with width - 8 digits, then the low half with 8
//   %D         signed 64-bit decimal
//   %s %S      narrow / wide string up to its NUL, at most width characters
//   %T         counted wide string, up to its length or a 0 unit
//   %I         an I/O request: major and minor function names
//   %%, other  the letter itself
//
// A width is "*" (a 32-bit argument, negative counts as 0) or decimal digits
// starting 1 to 9. Wide text keeps the low byte of each unit. Arguments are
// typed: a conversion whose argument is missing or of another kind prints a
// zero value or an empty text, never reads past its arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/irp.h"
#include "kernel/strings.h"

namespace tarnoset::orvask {

// What %I prints, taken from a request's current stack location.
struct TraceIrp {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t relationType = 0;
  uint32_t powerType = 0;
  uint32_t powerState = 0;

  static TraceIrp From(const kernel::Irp* irp);
};

class TraceArg {
 public:
  enum class Kind { kInteger, kString, kWideString, kCounted, kIrp };

  TraceArg(int value) : kind_(Kind::kInteger), integer_(static_cast<uint64_t>(static_cast<int64_t>(value))) {}
  TraceArg(unsigned value) : kind_(Kind::kInteger), integer_(value) {}
  TraceArg(long value) : kind_(Kind::kInteger), integer_(static_cast<uint64_t>(value)) {}
  TraceArg(unsigned long value) : kind_(Kind::kInteger), integer_(value) {}
  TraceArg(long long value) : kind_(Kind::kInteger), integer_(static_cast<uint64_t>(value)) {}
  TraceArg(unsigned long long value) : kind_(Kind::kInteger), integer_(value) {}
  // An address prints as its value.
  TraceArg(const void* pointer) : kind_(Kind::kInteger), integer_(reinterpret_cast<uintptr_t>(pointer)) {}
  TraceArg(const char* text) : kind_(Kind::kString), text_(text) {}
  TraceArg(const char16_t* text) : kind_(Kind::kWideString), wide_(text) {}
  TraceArg(const kernel::UnicodeString& text)
      : kind_(Kind::kCounted), wide_(text.Buffer.data()), length_(text.Buffer.size()) {}
  TraceArg(const kernel::UnicodeString* text) : TraceArg(text != nullptr ? TraceArg(*text) : Counted(nullptr, 0)) {}
  TraceArg(const kernel::Irp* irp) : kind_(Kind::kIrp), irp_(TraceIrp::From(irp)) {}
  TraceArg(kernel::Irp* irp) : TraceArg(static_cast<const kernel::Irp*>(irp)) {}
  TraceArg(const TraceIrp& irp) : kind_(Kind::kIrp), irp_(irp) {}
  // A counted string of `length` units (not NUL-terminated).
  static TraceArg Counted(const char16_t* units, size_t length);

  Kind kind() const { return kind_; }
  uint64_t integer() const { return kind_ == Kind::kInteger ? integer_ : 0; }
  const char* text() const { return kind_ == Kind::kString ? text_ : nullptr; }
  const char16_t* wide() const { return kind_ == Kind::kWideString || kind_ == Kind::kCounted ? wide_ : nullptr; }
  size_t length() const { return kind_ == Kind::kCounted ? length_ : 0; }
  const TraceIrp& irp() const { return irp_; }

 private:
  TraceArg() = default;
  Kind kind_ = Kind::kInteger;
  uint64_t integer_ = 0;
  const char* text_ = nullptr;
  const char16_t* wide_ = nullptr;
  size_t length_ = 0;
  TraceIrp irp_;
};

// The message buffer: 99 characters and the NUL.
constexpr size_t kTraceBufferSize = 100;

// Formats into `buffer`, which always ends with a NUL at its last byte or
// earlier; output stops when it is full. Returns the characters written.
size_t FormatTrace(std::span<char> buffer, std::string_view format, std::span<const TraceArg> args);

// The same into a string (at most 99 characters).
std::string FormatTrace(std::string_view format, std::span<const TraceArg> args);

}  // namespace tarnoset::orvask
