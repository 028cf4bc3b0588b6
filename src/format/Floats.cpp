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
#include "format/Decimals.hpp"
#include "format/Digits.hpp"
#include "format/NumberScanner.hpp"
#include "kernels/FloatBlocks.hpp"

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

// A float's magnitude below 2^23 in millionths, and its text exactly in
// fixed-point with six decimals, rounded to nearest with ties to even:
// what fixed-point formatting of the same number gives. Its value times
// 10^6 needs at most
// 43 bits and is exact as a double, and so are its whole part and the rest
// below one: the rounding is decided on those, whatever rounding the
// floating-point unit is set to.
constexpr std::uint64_t kScale = 1000000;  // 10^6, for six decimals

std::uint64_t millionths(std::uint32_t bits) {
    const double scaled = static_cast<double>(floatOfBits(bits)) * static_cast<double>(kScale);
    const auto below = static_cast<std::int64_t>(scaled);
    const double rest = scaled - static_cast<double>(below);
    return static_cast<std::uint64_t>(below + (static_cast<std::int64_t>(rest > 0.5) |
                                               (static_cast<std::int64_t>(rest >= 0.5) & below)));
}

char* writeFractionalMagnitude(char* out, std::uint32_t bits) {
    const std::uint64_t units = millionths(bits);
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

// A sum of digits that did not stay exact: above 10^19, beyond what 64
// bits hold for every digit that may follow.
constexpr std::uint64_t kUnsummed = ~std::uint64_t{0};
// Below 10^18 one more digit keeps the sum below 10^19.
constexpr std::uint64_t kSummable = 1000000000000000000;

// Adds the digits from `at` to `digits` while the sum stays exact (up to
// 19 digits; past them it is kUnsummed, for the full conversion to read
// the number); where the digits end.
const char* sumDigits(const char* at, const char* end, std::uint64_t& digits) {
    for (; at != end && isDigit(*at); ++at) {
        digits = digits < kSummable ? digits * 10 + static_cast<std::uint64_t>(*at - '0') : kUnsummed;
    }
    return at;
}

// The integer helpers below have portable forms, which the power table is
// computed with; the compiler's own take their place at run time where
// there is one.
constexpr int portableLeadingZeros(std::uint64_t value) {
    int zeros = 0;
    for (; zeros < 64 && (value >> (63 - zeros)) == 0; ++zeros) {
    }
    return zeros;
}

// The high 64 bits of the 128-bit product, from four 32-bit products.
constexpr std::uint64_t portableHighProduct(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kLow = 0xFFFFFFFF;
    const std::uint64_t low = (a & kLow) * (b & kLow);
    const std::uint64_t middle = (a >> 32) * (b & kLow) + (low >> 32);
    const std::uint64_t other = (a & kLow) * (b >> 32) + (middle & kLow);
    return (a >> 32) * (b >> 32) + (middle >> 32) + (other >> 32);
}

static_assert(portableLeadingZeros(1) == 63 && portableLeadingZeros(~std::uint64_t{0}) == 0);
static_assert(portableHighProduct(~std::uint64_t{0}, ~std::uint64_t{0}) == ~std::uint64_t{0} - 1);
static_assert(portableHighProduct(std::uint64_t{1} << 63, 6) == 3);

int leadingZeros(std::uint64_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_clzll(value);
#else
    return portableLeadingZeros(value);
#endif
}

std::uint64_t highProduct(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<Wide>(a) * b) >> 64);
#else
    return portableHighProduct(a, b);
#endif
}

// 10^e as mantissa x 2^exponent, the mantissa 64 bits with its top bit set:
// exact for e >= 0, rounded up for e < 0 (no negative power of ten is a
// binary fraction).
struct PowerOfTen {
    std::uint64_t mantissa;
    int exponent;
};

// The powers read by products: digits x 10^e for e within 19 of zero.
constexpr int kProductPowers = 19;

constexpr std::uint64_t wholePowerOfTen(int power) {
    std::uint64_t value = 1;
    for (int i = 0; i < power; ++i) value *= 10;
    return value;
}

// 2^(63 + L) / 10^k for 10^k of L bits, by long division a bit at a time
// (a doubled remainder is compared without being formed, since 10^19 is
// above 2^63), then rounded up.
constexpr PowerOfTen negativePowerOfTen(int power) {
    const std::uint64_t divisor = wholePowerOfTen(power);
    const int bits = 63 + (64 - portableLeadingZeros(divisor));
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 1;
    for (int i = 0; i < bits; ++i) {
        const bool bit = remainder >= divisor - remainder;
        remainder = bit ? remainder - (divisor - remainder) : remainder + remainder;
        quotient = quotient << 1 | static_cast<std::uint64_t>(bit);
    }
    return {quotient + 1, -bits};
}

constexpr PowerOfTen positivePowerOfTen(int power) {
    const std::uint64_t value = wholePowerOfTen(power);
    const int zeros = portableLeadingZeros(value);
    return {value << zeros, -zeros};
}

constexpr std::array<PowerOfTen, 2 * kProductPowers + 1> makePowersOfTen() {
    std::array<PowerOfTen, 2 * kProductPowers + 1> powers{};
    for (int e = -kProductPowers; e <= kProductPowers; ++e) {
        powers[static_cast<std::size_t>(e + kProductPowers)] = e < 0 ? negativePowerOfTen(-e) : positivePowerOfTen(e);
    }
    return powers;
}

constexpr std::array<PowerOfTen, 2 * kProductPowers + 1> kPowersOfTen = makePowersOfTen();

// 10^-1 is 0xCCCCCCCCCCCCCCCD x 2^-67, rounded up.
static_assert(kPowersOfTen[kProductPowers - 1].mantissa == 0xCCCCCCCCCCCCCCCDu &&
              kPowersOfTen[kProductPowers - 1].exponent == -67);
static_assert(kPowersOfTen[kProductPowers + 19].mantissa == 10000000000000000000u &&
              kPowersOfTen[kProductPowers + 19].exponent == 0);

// The bits of the float nearest digits x 10^exponent, from the high half of
// a 64 x 64-bit product, with no rounding through a double. The product
// is off by less than one in its last bit, far less than half a double's
// unit; so only a number within a double's unit of a point halfway between
// two floats could round otherwise by way of the nearest double (to that
// point, then to the even float). Nothing for those, for digits not
// summed and for exponents beyond the table: the conversion through a
// double reads them.
std::optional<std::uint32_t> productFloatBits(std::uint64_t digits, int exponent) {
    if (digits == kUnsummed || exponent < -kProductPowers || exponent > kProductPowers) return std::nullopt;
    if (digits == 0) return 0u;
    const PowerOfTen power = kPowersOfTen[static_cast<std::size_t>(exponent + kProductPowers)];
    const int zeros = leadingZeros(digits);
    const std::uint64_t product = highProduct(digits << zeros, power.mantissa);
    // The product's top bit is bit 63 or bit 62; the float keeps 24 bits
    // from there and the double 29 more.
    const int top = static_cast<int>(product >> 63);
    const int dropped = 39 + top;
    const std::uint64_t rest = product & ((std::uint64_t{1} << dropped) - 1);
    const std::uint64_t half = std::uint64_t{1} << (dropped - 1);
    const std::uint64_t doubleUnit = std::uint64_t{1} << (dropped - 29);
    // Within a double's unit of half, in one comparison.
    if (rest - (half - doubleUnit) <= 2 * doubleUnit) return std::nullopt;
    const std::uint64_t mantissa = (product >> dropped) + (rest > half ? 1 : 0);
    // 126 + 127: the float exponent of a product whose top bit is bit 62,
    // with the bias. No exponent leaves the normal floats: the numbers lie
    // from 10^-19 to below 10^38.
    const int biased = 253 + top + power.exponent - zeros;
    // The mantissa's own top bit adds one to the exponent below it, and a
    // mantissa rounded up to 2^24 one more.
    return (static_cast<std::uint32_t>(biased - 1) << 23) + static_cast<std::uint32_t>(mantissa);
}

// The bits by way of the nearest double: one division or multiplication
// where that is exact, the full conversion of the token otherwise.
std::optional<std::uint32_t> doubleFloatBits(std::uint64_t digits, int exponent, bool shortForm, std::string_view token) {
    std::optional<double> value = shortForm ? shortDecimal(digits, exponent) : std::nullopt;
    if (!value) value = readDecimal(token);
    if (!value) return std::nullopt;
    return singleBits(*value);
}

// Float payload bytes gathered a batch at a time, so that the payload
// grows by one append per batch rather than one per number. What is not
// flushed is dropped.
class FloatBytes {
public:
    explicit FloatBytes(std::string& out) : out_(out) {}
    FloatBytes(const FloatBytes&) = delete;
    FloatBytes& operator=(const FloatBytes&) = delete;

    void push(std::uint32_t bits) {
        if (used_ == sizeof batch_) flush();
        storeLittleEndian(batch_ + used_, bits);
        used_ += kFloatSize;
    }
    void flush() {
        out_.append(batch_, used_);
        used_ = 0;
    }

private:
    std::string& out_;
    char batch_[64 * kFloatSize];
    std::size_t used_ = 0;
};

// The eight bytes from `at`; at the end of a text, six or seven with
// zeros after them (not digits), so that a list's last number is read as
// the others are. Zeros where fewer remain.
std::uint64_t eightBytesAt(const char* at, const char* end) {
    if (end - at >= 8) return loadLittleEndian<std::uint64_t>(at);
    if (end - at < 6) return 0;
    char padded[8] = {};
    std::memcpy(padded, at, 6);
    if (end - at == 7) padded[6] = at[6];
    return loadLittleEndian<std::uint64_t>(padded);
}

// The six decimals that fixed-point text of a float has, read at once:
// their value, when the six bytes from `at` are digits and the one after
// them is not; nothing otherwise (then they are read one by one).
std::optional<std::uint64_t> sixDecimals(const char* at, const char* end) {
    constexpr std::uint64_t kSixBytes = 0xFFFFFFFFFFFFu;
    constexpr std::uint64_t kZeros = 0x303030303030u;
    const std::uint64_t word = eightBytesAt(at, end);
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

// Each number is followed by a space, and the last space taken back.
char* writePortableListText(char* out, std::string_view payload) {
    if (payload.size() < kFloatSize) return out;
    for (std::size_t at = 0; at + kFloatSize <= payload.size(); at += kFloatSize) {
        out = writeFloatText(out, loadLittleEndian<std::uint32_t>(payload.data() + at));
        *out++ = ' ';
    }
    return out - 1;
}

// From the first float that a kernel leaves to the portable code on,
// each such float in turn and the kernel's run after it.
[[gnu::noinline]] FloatBlocks::Written writeFromUncommon(FloatBlocks::ListWriter writer, FloatBlocks::Written written,
                                                         const char* bits, std::size_t count) {
    while (written.count < count) {
        char* out = writeFloatText(written.end, loadLittleEndian<std::uint32_t>(bits + written.count * kFloatSize));
        *out++ = ' ';
        const std::size_t next = written.count + 1;
        const FloatBlocks::Written run = writer(out, bits + next * kFloatSize, count - next);
        written = {run.end, next + run.count};
    }
    return written;
}

// Whether the float of the number the scanner just read, `bits`, reads
// back the same from the text unpacking writes for it.
bool readsBack(const NumberScanner& scanner, std::uint32_t bits) {
    return scanner.lastIsPlain() || floatTextReadsBack(bits);
}

char* writeListText(FloatBlocks::ListWriter writer, char* out, std::string_view payload) {
    if (writer == nullptr || payload.size() < kFloatSize) return writePortableListText(out, payload);
    const std::size_t count = payload.size() / kFloatSize;
    FloatBlocks::Written written = writer(out, payload.data(), count);
    if (written.count != count) written = writeFromUncommon(writer, written, payload.data(), count);
    return written.end - 1;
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

std::optional<std::uint32_t> NumberScanner::readListNumber() {
    const std::size_t next = pos_ + (peek() == '+' || peek() == '-' ? 1 : 0);
    const char first = next < text_.size() ? text_[next] : '\0';
    if (first != 'i' && first != 'n') return readFloat();
    plain_ = true;
    return readSpecialFloat();
}

// The digits are summed as they are read, so that a short number, the
// common case, is read once; any other goes to the full conversion.
std::optional<std::uint32_t> NumberScanner::readFloat() {
    skipSpace();
    const bool negative = acceptSign();
    const char* const mantissa = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    std::uint64_t digits = 0;
    const char* at = sumDigits(mantissa, end, digits);
    std::ptrdiff_t count = at - mantissa;
    int exponent = 0;
    std::ptrdiff_t decimals = 0;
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
        decimals = at - fraction;
        count += decimals;
        exponent = -static_cast<int>(decimals);
    }
    if (count == 0) return std::nullopt;
    bool shortForm = true;
    plain_ = decimals <= 6;
    if (at != end && (*at == 'e' || *at == 'E')) {
        plain_ = false;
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
    std::optional<std::uint32_t> bits = shortForm ? productFloatBits(digits, exponent) : std::nullopt;
    if (!bits) {
        bits = doubleFloatBits(digits, exponent, shortForm,
                               std::string_view(mantissa, static_cast<std::size_t>(at - mantissa)));
    }
    if (!bits) return std::nullopt;
    return negative ? *bits | kSignBit : *bits;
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

char* writeFloatListText(char* out, std::string_view payload) {
    return writeListText(FloatBlocks::listWriter(vectorKernel()), out, payload);
}

char* writeFloatListText(VectorKernel kernel, char* out, std::string_view payload) {
    return writeListText(FloatBlocks::listWriter(kernel), out, payload);
}

// Room is made for a bounded run of numbers at a time, so that the text
// grows with what is written rather than with the widest numbers possible.
void appendFloatListText(TextBuffer& out, std::string_view payload) {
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

// From 16 on floats lie more than a millionth apart, so a float's six
// decimals, within half a millionth of it, read back as the same float;
// infinities and NaNs are written as they are. Below, the text is read
// as the scanner reads it: the float nearest the double nearest the
// millionths written (the sign is written as it is).
std::uint64_t floatTextKey(std::uint32_t bits) {
    constexpr std::uint64_t kWholeKey = std::uint64_t{1} << 62;  // above every sign and millionths
    const std::uint32_t magnitude = bits & ~kSignBit;
    if (magnitude >= kWholeBits) return kWholeKey | bits;
    return std::uint64_t{bits >> 31} << 63 | millionths(magnitude);
}

bool floatTextReadsBack(std::uint32_t bits) {
    constexpr std::uint32_t kSixteenBits = 0x41800000;
    const std::uint32_t magnitude = bits & ~kSignBit;
    if (magnitude >= kSixteenBits) return true;
    const double text = static_cast<double>(millionths(magnitude)) / static_cast<double>(kScale);
    return singleBits(text) == magnitude;
}

// Blanks left at the end stop the reading as the end does, so that a
// reading that fails stops it before a word that is lost.
bool appendFloatList(std::string_view text, std::string& out, bool& comesBack) {
    NumberScanner scanner(text);
    std::optional<std::uint32_t> bits = scanner.readFloat();
    if (!bits) return false;
    FloatBytes bytes(out);
    bool whole = true;
    for (;;) {
        bytes.push(*bits);
        whole &= scanner.atTokenEnd() && readsBack(scanner, *bits);
        if (scanner.atEndAfterSpace()) break;
        bits = scanner.readFloat();
        if (!bits) {
            whole = false;
            break;
        }
    }
    bytes.flush();
    comesBack &= whole;
    return true;
}

bool appendNumberList(std::string_view text, std::string& out) {
    bool comesBack = true;
    return appendNumberList(text, out, comesBack);
}

bool appendNumberList(std::string_view text, std::string& out, bool& comesBack) {
    NumberScanner scanner(text);
    const std::size_t start = out.size();
    FloatBytes bytes(out);
    bool whole = true;
    while (!scanner.atEndAfterSpace()) {
        const std::optional<std::uint32_t> bits = scanner.readListNumber();
        if (!bits || !scanner.atTokenEnd()) {
            out.resize(start);
            return false;
        }
        bytes.push(*bits);
        whole &= readsBack(scanner, *bits);
    }
    bytes.flush();
    comesBack &= whole;
    return true;
}

}  // namespace QVPack
