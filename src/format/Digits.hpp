// Decimal digits of whole numbers, written two at a time: the texts of
// integers and of the whole and fractional parts of floats.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QVPack {

// Writes the two digits of `value`, below 100.
inline char* writeDigitPair(char* out, std::uint64_t value) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(out, &kPairs[2 * value], 2);
    return out + 2;
}

// Writes the decimal digits of `value` and returns their end: most
// numbers in values have one or two.
inline char* writeDecimal(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) return writeDigitPair(out, value);
    return std::to_chars(out, out + 20, value).ptr;
}

}  // namespace QVPack
