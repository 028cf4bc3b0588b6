// The one rule that maps a value's text to the section type it is packed as,
// together with the payload bytes of that type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/PackedValue.hpp"

namespace QVPack {

// Tries, in order: the empty text (a string), a float list (only for a text
// with a "." and no "f"), a whole-text integer, "true" or "false", canonical
// base64; anything else is a string holding the text's bytes.
PackedValue classifyText(std::string_view text);

// The section type alone that classifyText gives the text.
int classifyTextType(std::string_view text);

// The float payload of a text that is nothing but numbers separated by
// blanks, where a number is also "inf", "-inf", "nan", "-nan" or
// "nan(0x7fa00000)" (the bits of any other NaN); nothing for any other text.
std::optional<std::string> readNumberList(std::string_view text);

// Payload encoders of the classified types.
std::string encodeInteger(std::int64_t value);
std::string encodeFloatList(const std::vector<double>& values);
std::string encodeBoolean(bool value);

}  // namespace QVPack
