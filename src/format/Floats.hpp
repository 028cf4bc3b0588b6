// TYPE_FLOAT's rules in one place: binary32 numbers, four bytes each, and
// their text, the numbers in fixed-point with six decimals separated by
// single spaces, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/TextBuffer.hpp"
#include "kernels/VectorKernels.hpp"

namespace QVPack {

constexpr std::size_t kFloatSize = 4;
constexpr std::uint32_t kSignBit = 0x80000000;
constexpr std::uint32_t kInfinityBits = 0x7F800000;  // every exponent bit, no fraction
constexpr std::uint32_t kQuietNanBits = 0x7FC00000;

// Floats of a magnitude from 2^23 on are whole numbers; the others, the
// common ones, have decimals to round and at most seven whole digits.
constexpr std::uint32_t kWholeBits = 0x4B000000;  // 2^23

// A NaN's bits: every exponent bit set and a fraction other than zero.
constexpr bool isNanBits(std::uint32_t bits) {
    return (bits & kInfinityBits) == kInfinityBits && (bits & ~(kSignBit | kInfinityBits)) != 0;
}

// False when a float payload holds an infinity or a NaN.
bool holdsOnlyFiniteFloats(std::string_view payload);

// The longest text of one float: a sign, 39 digits, the point and six
// decimals; and the bytes past a text that its digits' eight-byte stores
// may overwrite.
constexpr std::size_t kFloatTextSize = 48;
constexpr std::size_t kFloatTextSlack = 8;

// The room that writeFloatListText needs for a payload of `payloadSize`
// bytes: the longest text of each number, its separator, and the slack.
constexpr std::size_t floatListTextRoom(std::size_t payloadSize) {
    return payloadSize / kFloatSize * (kFloatTextSize + 1) + kFloatTextSlack;
}

// Writes the text of a float payload, as appendFloatListText appends it,
// into room of floatListTextRoom(payload.size()) bytes; returns its end.
char* writeFloatListText(char* out, std::string_view payload);

// The ways of writing float texts: the portable code alone, or with the
// common floats written by the instructions of newer processors (see
// FloatBlocks.hpp). Each gives the same text; writeFloatListText without
// a kernel takes the chosen one (vectorKernel()).
char* writeFloatListText(VectorKernel kernel, char* out, std::string_view payload);

// Appends the numbers of a float payload (whole 4-byte numbers only),
// separated by single spaces, each in fixed-point with six decimals as the
// "C" locale writes them: 1.500000, -0.000000, inf. A NaN is "nan" or
// "-nan", or "nan(0x7fa00000)" with the bits of any NaN other than those.
void appendFloatListText(TextBuffer& out, std::string_view payload);

// Whether the text rule tries a float list: a text with a "." and no "f".
bool mayBeFloatList(std::string_view text);

// Whether the text rule's float list reads its first number.
bool startsWithFloat(std::string_view text);

// Whether the text of a float, as unpacking writes it, reads back as the
// same float: false for one that needs more than six decimals, such as
// 1e-7 (written 0.000000) or 3.14159265 (3.141593, another float).
bool floatTextReadsBack(std::uint32_t bits);

// A number that two floats share exactly when unpacking writes them as
// the same text: their sign and millionths below 2^23, their bits above.
std::uint64_t floatTextKey(std::uint32_t bits);

// The text rule's float list: numbers read from the start of the text
// until a reading fails, whatever follows. False, appending nothing, when
// the first reading fails. Clears `comesBack` when the text of its
// numbers, as unpacking writes them, would not give back what the text
// meant: when a word of the text is not one number read whole ("1.2.3",
// "1.Intro", a "x" after the numbers) or a number's float does not read
// back the same from its text.
bool appendFloatList(std::string_view text, std::string& out, bool& comesBack);

// Appends the float payload of a text that is nothing but numbers
// separated by blanks, where a number is also "inf", "-inf", "nan", "-nan"
// or "nan(0x7fa00000)" (the bits of any other NaN); false, appending
// nothing, for any other text. Clears `comesBack`, where it appends,
// when a number's float does not read back the same from its text.
bool appendNumberList(std::string_view text, std::string& out);
bool appendNumberList(std::string_view text, std::string& out, bool& comesBack);

}  // namespace QVPack
