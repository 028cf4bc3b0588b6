/*
 * Converts integers between payload bytes, 64-bit values and decimal text. Text is read as a sign
 * and an unsigned magnitude and handed on as 64 raw bits; writing text and picking a payload width
 * start from the magnitude too.
 */
#include "format/Integers.hpp"

#include <charconv>
#include <system_error>

#include "format/ByteOrder.hpp"
#include "format/Digits.hpp"
#include "format/NumberScanner.hpp"

namespace QVPack {
namespace {

std::uint64_t magnitudeOf(std::int64_t value) {
    // Negating as unsigned keeps the lowest value defined: -2^63 gives 2^63, which int64_t cannot
    // hold.
    const auto bits = static_cast<std::uint64_t>(value);
    return value < 0 ? 0 - bits : bits;
}

// Whether a payload of `width` bytes holds every value of this magnitude
// and its negation.
bool holdsMagnitude(std::size_t width, std::uint64_t magnitude) {
    if (width == 0) return magnitude == 0;
    // The test below would refuse 2^63, though eight bytes do hold -2^63.
    if (width == 8) return true;
    return magnitude < std::uint64_t{1} << (8 * width - 1);
}

}  // namespace

std::optional<std::uint64_t> NumberScanner::readInteger() {
    skipSpace();
    const bool negative = acceptSign();
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), magnitude);
    // Without digits, or beyond 64 bits, this fails and leaves pos_ where the digits were due.
    if (ec != std::errc()) return std::nullopt;
    pos_ = static_cast<std::size_t>(end - text_.data());
    return negative ? 0 - magnitude : magnitude;
}

std::int64_t loadInteger(std::string_view payload) {
    const char* bytes = payload.data();
    switch (payload.size()) {
        case 1:
            // The cast to the signed type of the same width comes first, so that widening extends
            // the sign: 0xFF gives -1, not 255.
            return static_cast<std::int8_t>(loadLittleEndian<std::uint8_t>(bytes));
        case 2:
            return static_cast<std::int16_t>(loadLittleEndian<std::uint16_t>(bytes));
        case 4:
            return static_cast<std::int32_t>(loadLittleEndian<std::uint32_t>(bytes));
        case 8:
            return static_cast<std::int64_t>(loadLittleEndian<std::uint64_t>(bytes));
        default:  // the empty payload
            return 0;
    }
}

// The sign is stored always and kept only for a negative value.
char* writeIntegerText(char* out, std::int64_t value) {
    *out = '-';
    // Steps past the '-' only when the top bit is set; otherwise the digits overwrite it.
    out += static_cast<std::uint64_t>(value) >> 63;
    return writeDecimal(out, magnitudeOf(value));
}

void appendIntegerText(TextBuffer& out, std::int64_t value) {
    out.end(writeIntegerText(out.room(kIntegerTextRoom), value));
}

std::optional<std::int64_t> readWholeInteger(std::string_view text) {
    NumberScanner scanner(text);
    const std::optional<std::uint64_t> bits = scanner.readInteger();
    if (!bits || !scanner.atEnd()) return std::nullopt;
    return static_cast<std::int64_t>(*bits);
}

void encodeInteger(std::int64_t value, std::string& out) {
    const std::uint64_t magnitude = magnitudeOf(value);
    for (const std::size_t width : kIntegerSizes) {
        // Eight bytes hold every value, so some width always matches: 0 takes no bytes, 127 one
        // and 128 two.
        if (holdsMagnitude(width, magnitude)) return appendLittleEndian(out, static_cast<std::uint64_t>(value), width);
    }
}

}  // namespace QVPack
