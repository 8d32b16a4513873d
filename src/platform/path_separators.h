#pragma once
// The characters that separate the folders of a path: '/' everywhere, and
// on Windows '\' too (its own paths carry it; it takes both).

namespace tarnoset::platform {

#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

}  // namespace tarnoset::platform
