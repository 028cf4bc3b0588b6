/*
 * Writes float and integer values as text, and tells whether a float payload is free of infinities
 * and NaNs. floatListText loads the four-byte numbers in order and hands each to appendFloatText,
 * which spells out the bits of an unusual NaN and leaves other values to appendFixedSixDecimals.
 */
#include "format/ValueText.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "format/ByteOrder.hpp"
#include "format/ClassicNumbers.hpp"

namespace QVPack {
namespace {

constexpr std::size_t kFloatSize = 4;
constexpr std::uint32_t kQuietNanBits = 0x7FC00000;
constexpr std::uint32_t kSignBit = 0x80000000;

float loadFloat(const char* bytes) {
    const auto bits = loadLittleEndian<std::uint32_t>(bytes);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The two NaNs that arithmetic produces are written "nan" and "-nan"; any
// other keeps its bits, as "nan(0x7fa00000)", so that it packs back the same.
bool isPlainNan(std::uint32_t bits) { return (bits & ~kSignBit) == kQuietNanBits; }

void appendNanBits(std::string& out, std::uint32_t bits) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    out += "nan(0x";
    // Highest four bits first and always eight digits, leading zeros included, as many as
    // readSpecialFloat reads.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(bits >> shift) & 0xF]);
    out.push_back(')');
}

}  // namespace

void appendFloatText(std::string& out, float value) {
    if (std::isnan(value) && !isPlainNan(floatBits(value))) {
        appendNanBits(out, floatBits(value));
        return;
    }
    appendFixedSixDecimals(out, value);
}

bool holdsOnlyFiniteFloats(std::string_view payload) {
    // Adding to the offset, not subtracting from the size, avoids unsigned wrap-around when the
    // payload is shorter than four bytes.
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        if (!std::isfinite(loadFloat(payload.data() + at))) return false;
    }
    return true;
}

std::string floatListText(std::string_view payload) {
    std::string text;
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        if (!text.empty()) text.push_back(' ');
        appendFloatText(text, loadFloat(payload.data() + at));
    }
    return text;
}

std::string integerText(std::int64_t value) {
    char buffer[24];
    // The longest value, -9223372036854775808, takes 20 characters, so the buffer suffices;
    // to_chars writes no terminator, hence the end pointer below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace QVPack
