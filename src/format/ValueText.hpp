// Text forms of decoded payloads, as they stand in the XML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/TextScratch.hpp"

namespace QVPack {


// False when a float payload holds an infinity or a NaN.
bool holdsOnlyFiniteFloats(std::string_view payload);

// Appends the numbers of a float payload (whole 4-byte numbers only),
// separated by single spaces, each in fixed-point with six decimals as the
// "C" locale writes them: 1.500000, -0.000000, inf. A NaN is "nan" or
// "-nan", or "nan(0x7fa00000)" with the bits of any NaN other than those.
void appendFloatListText(TextScratch& out, std::string_view payload);

void appendIntegerText(TextScratch& out, std::int64_t value);

}  // namespace QVPack
