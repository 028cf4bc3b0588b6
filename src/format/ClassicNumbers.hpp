// Decimal numbers in the classic "C" locale, whatever the process locale:
// the one place where text becomes a double. (Floats become text exactly,
// on integers, in Floats.cpp.)
#pragma once

#include <optional>
#include <string_view>

namespace QVPack {

// The nearest double to a token of digits with at most one "." and an
// optional exponent, without sign or blanks. Nothing when the token does
// not read whole, lies beyond the range of a double or is a nonzero number
// that rounds to zero.
std::optional<double> readDecimal(std::string_view token);

}  // namespace QVPack
