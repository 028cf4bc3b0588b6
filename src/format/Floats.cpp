#include "format/Floats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "format/ByteOrder.hpp"
#include "format/ClassicNumbers.hpp"
#include "format/Digits.hpp"
#include "format/NumberScanner.hpp"

namespace QVPack {
namespace {

float floatOfBits(std::uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Texts are written in place: each writer has room enough and returns
// where its text ends.
char* writeWord(char* out, std::string_view word) {
    std::memcpy(out, word.data(), word.size());
    return out + word.size();
}


// The two NaNs that arithmetic produces are written "nan" and "-nan"; any
// other keeps its bits, as "nan(0x7fa00000)", so that it packs back the same.
bool isPlainNan(std::uint32_t bits) { return (bits & ~kSignBit) == kQuietNanBits; }

char* writeNanBits(char* out, std::uint32_t bits) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    out = writeWord(out, "nan(0x");
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHexDigits[(bits >> shift) & 0xF];
    *out++ = ')';
    return out;
}

// A whole number m x 2^e, up to 2^128, kept in base-10^9 limbs while it
// is doubled.
char* writeWholeNumber(char* out, std::uint64_t mantissa, int exponent) {
    if (exponent < 40) return writeWord(writeDecimal(out, mantissa << exponent), ".000000");
    constexpr std::uint64_t kLimb = 1000000000;
    std::array<std::uint64_t, 5> limbs{mantissa % kLimb, mantissa / kLimb, 0, 0, 0};  // least significant first
    for (int i = 0; i < exponent; ++i) {
        std::uint64_t carry = 0;
        for (std::uint64_t& limb : limbs) {
            limb = limb * 2 + carry;
            carry = limb / kLimb;
            limb %= kLimb;
        }
    }
    std::size_t top = limbs.size() - 1;
    while (top > 0 && limbs[top] == 0) --top;
    out = writeDecimal(out, limbs[top]);
    for (std::size_t i = top; i-- > 0;) {
        std::uint64_t limb = limbs[i];
        for (int digit = 8; digit >= 0; --digit, limb /= 10) out[digit] = static_cast<char>('0' + limb % 10);
        out += 9;
    }
    return writeWord(out, ".000000");
}

// Floats of a magnitude from 2^23 on are whole numbers; the others have
// decimals to round.
constexpr std::uint32_t kWholeBits = 0x4B000000;  // 2^23

// A float's magnitude below 2^23 exactly in fixed-point with six
// decimals, rounded to nearest with ties to even: what fixed-point
// formatting of the same number gives. Its value times 10^6 needs at most
// 43 bits and is exact as a double, and so are its whole part and the rest
// below one: the rounding is decided on those, whatever rounding the
// floating-point unit is set to.
char* writeFractionalMagnitude(char* out, std::uint32_t bits) {
    constexpr std::uint64_t kScale = 1000000;  // 10^6, for six decimals
    const double scaled = static_cast<double>(floatOfBits(bits)) * static_cast<double>(kScale);
    const auto below = static_cast<std::int64_t>(scaled);
    const double rest = scaled - static_cast<double>(below);
    const auto units = static_cast<std::uint64_t>(below + (static_cast<std::int64_t>(rest > 0.5) |
                                                           (static_cast<std::int64_t>(rest >= 0.5) & below)));
    const std::uint64_t whole = units / kScale;
    const auto fraction = static_cast<std::uint32_t>(units - whole * kScale);
    out = whole < 1000 ? writeBelowThousand(out, static_cast<std::uint32_t>(whole)) : writeDecimal(out, whole);
    return writeSixDecimals(out, fraction);
}

// The common floats, finite and below 2^23, are tested for first. The
// sign is stored always and kept only when the sign bit is set, so that a
// mix of signs costs no branch. Infinities and NaNs have every exponent
// bit set.
char* writeFloatText(char* out, std::uint32_t bits) {
    const std::uint32_t magnitude = bits & ~kSignBit;
    *out = '-';
    char* const digits = out + (bits >> 31);
    if (magnitude < kWholeBits) return writeFractionalMagnitude(digits, magnitude);
    if (magnitude > kInfinityBits) return isPlainNan(bits) ? writeWord(out, (bits & kSignBit) != 0 ? "-nan" : "nan")
                                                           : writeNanBits(out, bits);
    if (magnitude == kInfinityBits) return writeWord(digits, "inf");
    return writeWholeNumber(digits, (magnitude & 0x7FFFFFu) | 0x800000u, static_cast<int>(magnitude >> 23) - 150);
}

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

std::uint32_t singleBits(double value) { return floatBits(toSingle(value)); }

// Adds the digits from `at` to `digits` while it stays exact (once above
// kExactDigits it is left there, for the full conversion to read the
// number); where the digits end.
const char* sumDigits(const char* at, const char* end, std::uint64_t& digits) {
    for (; at != end && isDigit(*at); ++at) {
        if (digits <= kExactDigits) digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    return at;
}

// The six decimals that fixed-point text of a float has, read at once:
// their value, when the six bytes from `at` are digits and the one after
// them is not; nothing otherwise (then they are read one by one).
std::optional<std::uint64_t> sixDecimals(const char* at, const char* end) {
    constexpr std::uint64_t kSixBytes = 0xFFFFFFFFFFFFu;
    constexpr std::uint64_t kZeros = 0x303030303030u;
    if (end - at < 8) return std::nullopt;
    const auto word = loadLittleEndian<std::uint64_t>(at);
    const std::uint64_t six = word & kSixBytes;
    // Digits are the bytes 30 to 39: a high half of 3, which adding 6 keeps.
    if ((six & 0xF0F0F0F0F0F0u) != kZeros || ((six + 0x060606060606u) & 0xF0F0F0F0F0F0u) != kZeros) return std::nullopt;
    if (isDigit(static_cast<char>(word >> 48))) return std::nullopt;
    // Each byte its digit, then pairs of digits, then the three pairs.
    std::uint64_t pairs = six - kZeros;
    pairs = (pairs * 10 + (pairs >> 8)) & 0x00FF00FF00FFu;
    return (pairs & 0xFF) * 10000 + ((pairs >> 16) & 0xFF) * 100 + ((pairs >> 32) & 0xFF);
}

// The written exponent of up to four digits; nothing for more, which the
// full conversion reads.
std::optional<int> shortExponent(const char* first, const char* last) {
    if (last - first > 4) return std::nullopt;
    int written = 0;
    for (; first != last; ++first) written = written * 10 + (*first - '0');
    return written;
}

}  // namespace

std::optional<std::uint32_t> NumberScanner::readSpecialFloat() {
    const std::size_t start = pos_;
    const bool negative = acceptSign();
    // Most numbers start with a digit: no word to compare.
    if (peek() != 'i' && peek() != 'n') {
        pos_ = start;
        return std::nullopt;
    }
    const std::uint32_t sign = negative ? kSignBit : 0u;
    if (acceptWord("inf")) return sign | kInfinityBits;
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

// The digits are summed as they are read, so that a short number, the
// common case, is read once; any other goes to the full conversion.
std::optional<double> NumberScanner::readFloat() {
    skipSpace();
    const bool negative = acceptSign();
    const char* const mantissa = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    std::uint64_t digits = 0;
    const char* at = sumDigits(mantissa, end, digits);
    std::ptrdiff_t count = at - mantissa;
    int exponent = 0;
    if (at != end && *at == '.') {
        const char* const fraction = ++at;
        // Below 10^9 the whole part and six decimals stay exact together.
        const std::optional<std::uint64_t> six = digits < 1000000000 ? sixDecimals(fraction, end) : std::nullopt;
        if (six) {
            digits = digits * 1000000 + *six;
            at += 6;
        } else {
            at = sumDigits(fraction, end, digits);
        }
        count += at - fraction;
        exponent = -static_cast<int>(at - fraction);
    }
    if (count == 0) return std::nullopt;
    bool shortForm = true;
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        const bool negativeExponent = at != end && *at == '-';
        if (at != end && (*at == '-' || *at == '+')) ++at;
        const char* const first = at;
        while (at != end && isDigit(*at)) ++at;
        if (at == first) return std::nullopt;
        const std::optional<int> written = shortExponent(first, at);
        shortForm = written.has_value();
        if (written) exponent += negativeExponent ? -*written : *written;
    }
    pos_ = static_cast<std::size_t>(at - text_.data());
    std::optional<double> value = shortForm ? shortDecimal(digits, exponent) : std::nullopt;
    if (!value) value = readDecimal(std::string_view(mantissa, static_cast<std::size_t>(at - mantissa)));
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

// Two numbers at a time: the exponent bits of each, plus one below them,
// reach the top bit of its half only when they are all set (an infinity
// or a NaN), and never carry into the other half.
bool holdsOnlyFiniteFloats(std::string_view payload) {
    constexpr std::uint64_t kExponents = std::uint64_t{kInfinityBits} << 32 | kInfinityBits;
    constexpr std::uint64_t kBelowExponents = std::uint64_t{0x00800000} << 32 | 0x00800000;
    constexpr std::uint64_t kTops = std::uint64_t{kSignBit} << 32 | kSignBit;
    std::uint64_t tops = 0;
    std::size_t at = 0;
    for (; at + 2 * kFloatSize <= payload.size(); at += 2 * kFloatSize) {
        tops |= (loadLittleEndian<std::uint64_t>(payload.data() + at) & kExponents) + kBelowExponents;
    }
    if (at + kFloatSize <= payload.size()) {
        tops |= (loadLittleEndian<std::uint32_t>(payload.data() + at) & kInfinityBits) + std::uint64_t{0x00800000};
    }
    return (tops & kTops) == 0;
}

// Each number is followed by a space, and the last space taken back.
char* writeFloatListText(char* out, std::string_view payload) {
    if (payload.size() < kFloatSize) return out;
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        out = writeFloatText(out, loadLittleEndian<std::uint32_t>(payload.data() + at));
        *out++ = ' ';
    }
    return out - 1;
}

// Room is made for a bounded run of numbers at a time, so that the text
// grows with what is written rather than with the widest numbers possible.
void appendFloatListText(TextScratch& out, std::string_view payload) {
    constexpr std::size_t kRun = 64 * kFloatSize;
    const std::size_t size = payload.size() / kFloatSize * kFloatSize;
    for (std::size_t at = 0; at < size; at += kRun) {
        const std::string_view run = payload.substr(at, std::min(kRun, size - at));
        char* text = out.room(floatListTextRoom(run.size()) + 1);
        if (at != 0) *text++ = ' ';
        out.end(writeFloatListText(text, run));
    }
}

bool mayBeFloatList(std::string_view text) {
    return text.find('.') != std::string_view::npos && text.find('f') == std::string_view::npos;
}

bool startsWithFloat(std::string_view text) { return NumberScanner(text).readFloat().has_value(); }

bool appendFloatList(std::string_view text, std::string& out) {
    NumberScanner scanner(text);
    std::optional<double> number = scanner.readFloat();
    if (!number) return false;
    encodeFloat(*number, out);
    while (!scanner.atEnd()) {
        number = scanner.readFloat();
        if (!number) break;
        encodeFloat(*number, out);
    }
    return true;
}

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

void encodeFloat(double value, std::string& out) { appendLittleEndian(out, singleBits(value)); }

}  // namespace QVPack
