// Decimal digits of whole numbers, two, three or eight at a time:
// the texts of integers and of the whole and fractional parts of floats.
#pragma once

#include <array>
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

// The digits of every number below 1000 as ASCII characters, the first in
// the lowest byte: kThreeDigits with leading zeros, kShortDigits without
// them (zero is "0") and with their count in the top byte.
constexpr std::array<std::uint32_t, 1000> makeThreeDigits(bool padded) {
    std::array<std::uint32_t, 1000> digits{};
    for (std::uint32_t n = 0; n < 1000; ++n) {
        const std::uint32_t all = ('0' + n / 100) | ('0' + n / 10 % 10) << 8 | ('0' + n % 10) << 16;
        const std::uint32_t length = n >= 100 ? 3 : n >= 10 ? 2 : 1;
        digits[n] = padded ? all : (all >> (8 * (3 - length))) | (length << 24);
    }
    return digits;
}
constexpr std::array<std::uint32_t, 1000> kThreeDigits = makeThreeDigits(true);
constexpr std::array<std::uint32_t, 1000> kShortDigits = makeThreeDigits(false);

// Writes the digits of `value`, below 1000, without leading zeros, by one
// four-byte store: the bytes after the digits, up to the fourth, may be overwritten.
inline char* writeBelowThousand(char* out, std::uint32_t value) {
    const std::uint32_t digits = kShortDigits[value];
    storeLittleEndian<std::uint32_t>(out, digits);
    return out + (digits >> 24);
}

// Writes a point and six decimals, the three of `high` and the three of
// `low` (both below 1000), by one eight-byte store: the byte after the
// decimals is overwritten.
inline char* writeSixDecimals(char* out, std::uint32_t high, std::uint32_t low) {
    const std::uint64_t text =
        std::uint64_t{'.'} | std::uint64_t{kThreeDigits[high]} << 8 | std::uint64_t{kThreeDigits[low]} << 32;
    storeLittleEndian<std::uint64_t>(out, text);
    return out + 7;
}

// Writes a point and the six decimals of a fraction below 10^6.
inline char* writeSixDecimals(char* out, std::uint32_t fraction) {
    const std::uint32_t high = fraction / 1000;
    return writeSixDecimals(out, high, fraction - high * 1000);
}

// Writes the digits of `value`, from 1 to below 10^8, without leading
// zeros, by one eight-byte store: the bytes after the digits, up to the
// eighth, may be overwritten.
inline char* writeUpToEightDigits(char* out, std::uint32_t value) {
    const std::uint64_t digits = eightDigits(value);
    // The leading zeros are the low bytes whose digit bits are clear.
    const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(digits & 0x0F0F0F0F0F0F0F0Fu)) / 8;
    storeLittleEndian<std::uint64_t>(out, digits >> (8 * zeros));
    return out + (8 - zeros);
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
    if (value < kEight) return writeUpToEightDigits(out, static_cast<std::uint32_t>(value));
    out = writeDecimal(out, value / kEight);
    return writeEightDigits(out, static_cast<std::uint32_t>(value % kEight));
}

}  // namespace QVPack
