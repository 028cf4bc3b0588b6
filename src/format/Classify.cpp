#include "format/Classify.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "format/Base64.hpp"
#include "format/ByteOrder.hpp"
#include "format/ClassicNumbers.hpp"
#include "format/Layout.hpp"

namespace QVPack {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint32_t kQuietNanBits = 0x7FC00000;
bool isNanBits(std::uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0; }

// Reads numbers with the classic-locale rules of stream extraction: each
// reading starts where the previous one stopped.
class NumberScanner {
public:
    explicit NumberScanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool atTokenEnd() const { return atEnd() || isSpace(text_[pos_]); }
    bool atEndAfterSpace() {
        skipSpace();
        return atEnd();
    }

    // "inf", "nan" or "nan(0x" and eight hex digits ")", after an optional
    // sign: the float bits they stand for.
    std::optional<std::uint32_t> readSpecialFloat() {
        const std::size_t start = pos_;
        const bool negative = acceptSign();
        const std::uint32_t sign = negative ? 0x80000000u : 0u;
        if (acceptWord("inf")) return sign | 0x7F800000u;
        if (acceptWord("nan(0x")) {
            std::uint32_t bits = 0;
            const char* first = text_.data() + pos_;
            const char* last = first + std::min<std::size_t>(8, text_.size() - pos_);
            const auto [end, ec] = std::from_chars(first, last, bits, 16);
            if (ec == std::errc() && end == first + 8 && !negative) {
                pos_ += 8;
                if (acceptWord(")") && isNanBits(bits)) return bits;
            }
        } else if (acceptWord("nan")) {
            return sign | kQuietNanBits;
        }
        pos_ = start;
        return std::nullopt;
    }

    // One number: blanks, an optional sign, digits with at most one "."
    // (at least one digit in all), then an optional exponent that must have
    // digits. Fails without a number there or outside the range of a double.
    std::optional<double> readFloat() {
        skipSpace();
        const bool negative = acceptSign();
        const std::size_t mantissa = pos_;
        const std::size_t intDigits = skipDigits();
        std::size_t fracDigits = 0;
        if (peek() == '.') {
            ++pos_;
            fracDigits = skipDigits();
        }
        if (intDigits + fracDigits == 0) return std::nullopt;
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            acceptSign();
            if (skipDigits() == 0) return std::nullopt;
        }
        const std::optional<double> value = readDecimal(text_.substr(mantissa, pos_ - mantissa));
        if (!value) return std::nullopt;
        return negative ? -*value : *value;
    }

    // One integer in base 10: blanks, an optional sign, digits whose value
    // fits 64 bits. A "-" negates modulo 2^64, as stream extraction into an
    // unsigned 64-bit value does.
    std::optional<std::uint64_t> readInteger() {
        skipSpace();
        const bool negative = acceptSign();
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), magnitude);
        if (ec != std::errc()) return std::nullopt;
        pos_ = static_cast<std::size_t>(end - text_.data());
        return negative ? 0 - magnitude : magnitude;
    }

private:
    bool acceptWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skipSpace() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    bool acceptSign() {
        const char c = peek();
        if (pos_ < text_.size() && (c == '+' || c == '-')) {
            ++pos_;
            return c == '-';
        }
        return false;
    }
    std::size_t skipDigits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        return pos_ - start;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Nearest binary32 value, ties to even; beyond the float range an infinity
// of the same sign (spelled out, since a plain cast would be undefined).
float toSingle(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlpAboveMax = 0x1p103;
    if (std::isfinite(value) && std::fabs(value) > kMax) {
        const float limit = std::fabs(value) < kMax + kHalfUlpAboveMax
                                ? std::numeric_limits<float>::max()
                                : std::numeric_limits<float>::infinity();
        return std::signbit(value) ? -limit : limit;
    }
    return static_cast<float>(value);
}

std::uint32_t singleBits(double value) {
    const float single = toSingle(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    return bits;
}

bool mayBeFloatList(std::string_view text) {
    return text.find('.') != std::string_view::npos && text.find('f') == std::string_view::npos;
}

// Appends `first` and the numbers after it, read on until a reading fails.
void appendFloatList(double first, NumberScanner& scanner, std::string& out) {
    encodeFloat(first, out);
    while (!scanner.atEnd()) {
        const std::optional<double> number = scanner.readFloat();
        if (!number) break;
        encodeFloat(*number, out);
    }
}

std::optional<std::int64_t> readWholeInteger(std::string_view text) {
    NumberScanner scanner(text);
    const std::optional<std::uint64_t> bits = scanner.readInteger();
    if (!bits || !scanner.atEnd()) return std::nullopt;
    return static_cast<std::int64_t>(*bits);
}

std::uint64_t magnitudeOf(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    return value < 0 ? 0 - bits : bits;
}

}  // namespace

void encodeInteger(std::int64_t value, std::string& out) {
    const std::uint64_t magnitude = magnitudeOf(value);
    std::size_t width = 8;
    if (magnitude == 0) width = 0;
    else if (magnitude <= 127) width = 1;
    else if (magnitude <= 32767) width = 2;
    else if (magnitude <= 2147483647) width = 4;
    appendLittleEndian(out, static_cast<std::uint64_t>(value), width);
}

void encodeFloat(double value, std::string& out) { appendLittleEndian(out, singleBits(value)); }

bool appendNumberList(std::string_view text, std::string& out) {
    NumberScanner scanner(text);
    const std::size_t start = out.size();
    while (!scanner.atEndAfterSpace()) {
        std::optional<std::uint32_t> bits = scanner.readSpecialFloat();
        if (!bits) {
            const std::optional<double> number = scanner.readFloat();
            if (number) bits = singleBits(*number);
        }
        if (!bits || !scanner.atTokenEnd()) {
            out.resize(start);
            return false;
        }
        appendLittleEndian(out, *bits);
    }
    return true;
}

void encodeBoolean(bool value, std::string& out) {
    if (value) out.push_back('\x01');
}

namespace {

// The rule in its order of tests; with kPayload it appends the payload to
// `out`, without it only names the type, as the unpacker needs. With
// kBase64 the text is known to be canonical base64, so the last test holds.
template <bool kPayload, bool kBase64 = false>
int classify(std::string_view text, std::string* out) {
    if (text.empty()) return TYPE_STRING;
    if (mayBeFloatList(text)) {
        NumberScanner scanner(text);
        if (const std::optional<double> first = scanner.readFloat()) {
            if constexpr (kPayload) appendFloatList(*first, scanner, *out);
            return TYPE_FLOAT;
        }
    }
    if (const auto integer = readWholeInteger(text)) {
        if constexpr (kPayload) encodeInteger(*integer, *out);
        return TYPE_INT;
    }
    if (text == "true" || text == "false") {
        if constexpr (kPayload) encodeBoolean(text == "true", *out);
        return TYPE_BOOL;
    }
    if constexpr (kPayload) {
        if (appendCanonicalBase64(text, *out)) return TYPE_BLOB;
        out->append(text);
        return TYPE_STRING;
    }
    return kBase64 || isBlobText(text) ? TYPE_BLOB : TYPE_STRING;
}

}  // namespace

PackedValue classifyText(std::string_view text) {
    PackedValue value{TYPE_STRING, std::string()};
    value.type = classify<true>(text, &value.data);
    return value;
}

int appendClassified(std::string_view text, std::string& out) { return classify<true>(text, &out); }

int classifyTextType(std::string_view text) { return classify<false>(text, nullptr); }

int classifyBase64Type(std::string_view base64) { return classify<false, true>(base64, nullptr); }

}  // namespace QVPack
