// Text forms of decoded payloads, as they stand in the XML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QVPack {

// Fixed-point with six decimals, "C" locale: 1.500000, -0.000000, inf.
// NaN is "nan" or "-nan", or "nan(0x7fa00000)" with the bits of any NaN
// other than those two.
void appendFloatText(std::string& out, float value);

// False when a float payload holds an infinity or a NaN.
bool holdsOnlyFiniteFloats(std::string_view payload);

// Appends the numbers of a float payload (whole 4-byte numbers only),
// separated by single spaces.
void appendFloatListText(std::string& out, std::string_view payload);

void appendIntegerText(std::string& out, std::int64_t value);

}  // namespace QVPack
