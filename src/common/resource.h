#pragma once
// Data built into the programs from resources/, found by (type, id) as the
// original found its resources. A file of the program folder may override a
// resource (the RAM loader images do); that is the caller's choice.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnoset {

// The bytes of a built-in resource, or an empty span when there is none.
// `found` tells an empty resource from a missing one.
std::span<const uint8_t> FindResource(std::string_view type, int id, bool* found = nullptr);

}  // namespace tarnoset
