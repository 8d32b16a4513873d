/*
 * Builds a string from a printf format in two passes: the first measures the length on a copy of
 * the arguments, because a va_list cannot be walked twice, and the second writes.
 */
#include "common/format.h"

#include <cstdio>

namespace tarnoset {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string out(static_cast<size_t>(length), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace tarnoset
