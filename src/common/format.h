#pragma once
// printf-style formatting into std::string. The system's texts are printf
// formats, so the compiler checks every call against its arguments.

#include <cstdarg>
#include <string>

namespace tarnoset {

// mingw-w64 checks "printf" against Microsoft's formats; the build uses the
// C99 ones (__USE_MINGW_ANSI_STDIO), so the check is told so.
#if defined(__MINGW32__)
#define TARNOSET_PRINTF_FORMAT gnu_printf
#else
#define TARNOSET_PRINTF_FORMAT printf
#endif
std::string Format(const char* format, ...) __attribute__((format(TARNOSET_PRINTF_FORMAT, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(TARNOSET_PRINTF_FORMAT, 1, 0)));

}  // namespace tarnoset
