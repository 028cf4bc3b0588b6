#include "format/ValueText.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "format/ByteOrder.hpp"

namespace QVPack {
namespace {

constexpr int kFloatDecimals = 6;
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
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(bits >> shift) & 0xF]);
    out.push_back(')');
}

}  // namespace

void appendFloatText(std::string& out, float value) {
    if (std::isnan(value) && !isPlainNan(floatBits(value))) {
        appendNanBits(out, floatBits(value));
        return;
    }
    // The widest text is FLT_MAX: 39 digits, a sign, the point and 6 decimals.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, kFloatDecimals);
    out.append(buffer, result.ptr);
}

bool holdsOnlyFiniteFloats(std::string_view payload) {
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        if (!std::isfinite(loadFloat(payload.data() + at))) return false;
    }
    return true;
}

void appendFloatListText(std::string& out, std::string_view payload) {
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        if (at != 0) out.push_back(' ');
        appendFloatText(out, loadFloat(payload.data() + at));
    }
}

void appendIntegerText(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace QVPack
