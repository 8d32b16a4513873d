#pragma once
// The two number conversions the settings and table files rely on, with the
// C library's edge behaviour spelled out so that it does not depend on the
// platform's long width.

#include <cstdint>
#include <string_view>

namespace tarnoset {

// atoi: leading white space, an optional sign, decimal digits up to the first
// other character; 0 when there are none. Saturates at INT32_MIN/INT32_MAX.
int32_t DecimalToInt32(std::string_view text);

// strtoul into 32 bits: leading white space, an optional sign, for base 16 an
// optional "0x"/"0X", then digits of the base up to the first other character;
// 0 without digits. A value too large for 32 bits gives 0xFFFFFFFF whatever
// the sign; a minus sign negates modulo 2^32. `base` is 10 or 16.
uint32_t TextToUint32(std::string_view text, int base);

}  // namespace tarnoset
