// Decimal numbers in the classic "C" locale, whatever the process locale:
// the one place where text becomes a double. (Floats become text exactly,
// on integers, in Floats.cpp.)
#pragma once

#include <array>
#include <cfloat>
#include <cstddef>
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
// Inline: the float lists of value texts take it for every number their
// integer reading hands over.
inline std::optional<double> shortDecimal(std::uint64_t digits, int exponent) {
#if FLT_EVAL_METHOD == 0
    static constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (digits > kExactDigits || exponent < -22 || exponent > 22) return std::nullopt;
    const double value = static_cast<double>(digits);
    return exponent < 0 ? value / kPowersOfTen[static_cast<std::size_t>(-exponent)]
                        : value * kPowersOfTen[static_cast<std::size_t>(exponent)];
#else
    static_cast<void>(digits);
    static_cast<void>(exponent);
    return std::nullopt;
#endif
}

}  // namespace QVPack
