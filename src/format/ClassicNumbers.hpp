// Decimal numbers in the classic "C" locale, whatever the process locale:
// the one place where text becomes a double. (Floats become text exactly,
// on integers, in Floats.cpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace QVPack {

// The nearest double to a token of digits with at most one "." and an
// optional exponent, without sign or blanks. Nothing when the token does
// not read whole, lies beyond the range of a double or is a nonzero number
// that rounds to zero.
std::optional<double> readDecimal(std::string_view token);

// Digits above this may not be exact in a double.
constexpr std::uint64_t kExactDigits = std::uint64_t{1} << 53;

// digits x 10^exponent when a double holds both exactly (digits at most
// kExactDigits, the exponent within 22 of zero), so that one
// multiplication or division rounds as the full conversion does: the
// value readDecimal gives such a token. Nothing otherwise.
std::optional<double> shortDecimal(std::uint64_t digits, int exponent);

}  // namespace QVPack
