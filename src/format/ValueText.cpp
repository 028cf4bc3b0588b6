#include "format/ValueText.hpp"

#include <charconv>
#include <cstring>

#include "format/ByteOrder.hpp"

namespace QVPack {
namespace {

constexpr int kFloatDecimals = 6;
constexpr std::size_t kFloatSize = 4;

float loadFloat(const char* bytes) {
    const auto bits = loadLittleEndian<std::uint32_t>(bytes);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

void appendFloatText(std::string& out, float value) {
    // The widest text is FLT_MAX: 39 digits, a sign, the point and 6 decimals.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, kFloatDecimals);
    out.append(buffer, result.ptr);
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
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace QVPack
