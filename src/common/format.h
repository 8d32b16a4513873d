#pragma once
// printf-style formatting into std::string. The system's texts are printf
// formats, so the compiler checks every call against its arguments.

#include <cstdarg>
#include <string>

namespace tarnoset {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace tarnoset
