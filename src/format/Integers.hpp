// TYPE_INT's rules in one place: a signed little-endian integer of 0, 1,
// 2, 4 or 8 bytes, and its text, the decimal value, in both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/TextBuffer.hpp"

namespace QVPack {

// The payload widths an integer may take, narrowest first.
constexpr std::array<std::size_t, 5> kIntegerSizes = {0, 1, 2, 4, 8};

constexpr bool isIntegerSize(std::size_t size) {
    for (const std::size_t width : kIntegerSizes) {
        if (size == width) return true;
    }
    return false;
}

// The value of a payload of one of kIntegerSizes, sign-extended.
std::int64_t loadInteger(std::string_view payload);

// A sign, 19 digits, and room to spare for the digits' eight-byte stores.
constexpr std::size_t kIntegerTextRoom = 24;

// Writes the decimal text of `value` into room of kIntegerTextRoom bytes;
// returns its end.
char* writeIntegerText(char* out, std::int64_t value);
void appendIntegerText(TextBuffer& out, std::int64_t value);

// The text rule's integer: the whole text is one integer in base 10 after
// optional blanks. Values beyond 64 bits are no integer; those beyond the
// signed range wrap (18446744073709551615 is -1).
std::optional<std::int64_t> readWholeInteger(std::string_view text);

// Appends `value` in the narrowest width that holds its magnitude (so
// -128 takes two bytes).
void encodeInteger(std::int64_t value, std::string& out);

}  // namespace QVPack
