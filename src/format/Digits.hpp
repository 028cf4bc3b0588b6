// Decimal digits of whole numbers, two or eight at a time:
// the texts of integers and of the whole and fractional parts of floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/ByteOrder.hpp"

namespace QVPack {

// The eight decimal digits of `value` (below 10^8), leading zeros
// included, as ASCII characters: the first digit in the lowest byte. The
// value is split into halves of four digits in 32-bit lanes, each half
// into pairs in 16-bit lanes, each pair into tens and ones in bytes, with
// the same multiplication in every lane: x * 10486 >> 20 is x / 100 for x
// below 10^4, and x * 103 >> 10 is x / 10 for x below 100; no lane
// carries into the next.
inline std::uint64_t eightDigits(std::uint32_t value) {
    const std::uint32_t high = value / 10000;
    const std::uint64_t halves = high | std::uint64_t{value - high * 10000} << 32;
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Fu;
    const std::uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Fu;
    const std::uint64_t ones = pairs - tens * 10;
    return (tens | ones << 8) | 0x3030303030303030u;
}

// Writes the eight digits of `value`, below 10^8, leading zeros included.
inline char* writeEightDigits(char* out, std::uint32_t value) {
    storeLittleEndian<std::uint64_t>(out, eightDigits(value));
    return out + 8;
}

// Writes the two digits of `value`, below 100.
inline char* writeDigitPair(char* out, std::uint32_t value) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(out, &kPairs[2 * value], 2);
    return out + 2;
}

// Writes the six decimals of a fraction below 10^6 after a point, a pair
// at a time.
inline char* writeSixDecimals(char* out, std::uint32_t fraction) {
    *out++ = '.';
    const std::uint32_t high = fraction / 10000;
    const std::uint32_t low = fraction - high * 10000;
    const std::uint32_t middle = low / 100;
    out = writeDigitPair(out, high);
    out = writeDigitPair(out, middle);
    return writeDigitPair(out, low - middle * 100);
}

// Writes the decimal digits of `value` and returns their end. Up to eight
// bytes past the end may be overwritten.
inline char* writeDecimal(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) return writeDigitPair(out, static_cast<std::uint32_t>(value));
    if (value < 10000) {
        const auto small = static_cast<std::uint32_t>(value);
        const std::uint32_t high = small / 100;
        if (high < 10) {
            *out++ = static_cast<char>('0' + high);
        } else {
            out = writeDigitPair(out, high);
        }
        return writeDigitPair(out, small - high * 100);
    }
    constexpr std::uint32_t kEight = 100000000;
    if (value < kEight) {
        const std::uint64_t digits = eightDigits(static_cast<std::uint32_t>(value));
        // The leading zeros are the low bytes whose digit bits are clear.
        const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(digits & 0x0F0F0F0F0F0F0F0Fu)) / 8;
        storeLittleEndian<std::uint64_t>(out, digits >> (8 * zeros));
        return out + (8 - zeros);
    }
    out = writeDecimal(out, value / kEight);
    return writeEightDigits(out, static_cast<std::uint32_t>(value % kEight));
}

}  // namespace QVPack
