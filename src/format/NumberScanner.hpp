// Reads the numbers of a value's text with the classic-locale rules of
// stream extraction: each reading starts where the previous one stopped.
// The float and the integer rules read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QVPack {

// The blanks that number reading skips: space, tab, line feed, vertical
// tab, form feed and carriage return.
constexpr bool isNumberSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

class NumberScanner {
public:
    explicit NumberScanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool atTokenEnd() const { return atEnd() || isNumberSpace(text_[pos_]); }
    bool atEndAfterSpace() {
        skipSpace();
        return atEnd();
    }

    // "inf", "nan" or "nan(0x" and eight hex digits ")", after an optional
    // sign: the float bits they stand for.
    std::optional<std::uint32_t> readSpecialFloat();

    // One number: blanks, an optional sign, digits with at most one "."
    // (at least one digit in all), then an optional exponent that must have
    // digits. Fails without a number there or outside the range of a double;
    // otherwise the bits of the float nearest the double nearest the number
    // (ties to even; beyond the float range an infinity of the same sign).
    std::optional<std::uint32_t> readFloat();

    // A number of a list of numbers: "inf", "nan" and the NaN bits as
    // readSpecialFloat reads them, any other as readFloat does (without
    // blanks before it).
    std::optional<std::uint32_t> readListNumber();

    // Whether the float of the last number read surely reads back the same
    // from the text that unpacking writes for it (six decimals): true for
    // a number of at most six decimals and no exponent, and for an
    // infinity or a NaN; any other has to be written and read again to
    // tell. A number of at most six decimals is a whole number of
    // millionths: below 2^4, where floats lie less than a millionth apart,
    // its float is within half a millionth of it, so its six decimals are
    // the number's own; from 2^4 on its float's six decimals are within
    // half a millionth of the float, nearer it than to any other float.
    bool lastIsPlain() const { return plain_; }

    // One integer in base 10: blanks, an optional sign, digits whose value
    // fits 64 bits. A "-" negates modulo 2^64, as stream extraction into an
    // unsigned 64-bit value does.
    std::optional<std::uint64_t> readInteger();

private:
    bool acceptWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skipSpace() {
        while (pos_ < text_.size() && isNumberSpace(text_[pos_])) ++pos_;
    }
    // Without a branch: the signs of a list of numbers follow no pattern.
    bool acceptSign() {
        const char c = peek();
        const bool negative = c == '-';
        pos_ += static_cast<std::size_t>(negative || c == '+');
        return negative;
    }
    std::size_t skipDigits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        return pos_ - start;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool plain_ = true;
};

}  // namespace QVPack
