#include "format/FloatBlocks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "format/ByteOrder.hpp"
#include "format/Digits.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVPACK_FLOATS_X86 1
#include <immintrin.h>
#endif

namespace QVPack::FloatBlocks {

#ifdef QVPACK_FLOATS_X86
namespace {

#define QVPACK_SSE41 __attribute__((target("sse4.1")))
#define QVPACK_AVX2 __attribute__((target("avx2")))

// One common float at a time: its magnitude times 10^6 is exact as a
// double and rounded to whole units of 10^-6 by one instruction (to
// nearest, ties to even, by the instruction's own mode rather than the
// floating-point unit's).
[[gnu::always_inline]] QVPACK_SSE41 inline char* writeCommonFloat(char* out, std::uint32_t bits) {
    constexpr std::uint64_t kUnits = 1000000;
    float magnitude = 0;
    const std::uint32_t magnitudeBits = bits & ~kSignBit;
    std::memcpy(&magnitude, &magnitudeBits, sizeof magnitude);
    *out = '-';
    out += bits >> 31;
    const __m128d scaled = _mm_set_sd(static_cast<double>(magnitude) * static_cast<double>(kUnits));
    const auto units = static_cast<std::uint64_t>(_mm_cvttsd_si64(_mm_round_sd(scaled, scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    const std::uint64_t whole = units / kUnits;
    const auto fraction = static_cast<std::uint32_t>(units - whole * kUnits);
    const auto wholeDigits = static_cast<std::uint32_t>(whole);
    out = whole < 1000 ? writeBelowThousand(out, wholeDigits) : writeUpToEightDigits(out, wholeDigits);
    out = writeSixDecimals(out, fraction);
    *out = ' ';
    return out + 1;
}

[[gnu::always_inline]] QVPACK_SSE41 inline bool isCommon(std::uint32_t bits) { return (bits & ~kSignBit) < kWholeBits; }

QVPACK_SSE41 Written writeListSse41(char* out, const char* bits, std::size_t count) {
    for (std::size_t at = 0; at < count; ++at) {
        const auto number = loadLittleEndian<std::uint32_t>(bits + at * kFloatSize);
        if (!isCommon(number)) return {out, at};
        out = writeCommonFloat(out, number);
    }
    return {out, count};
}

// Four floats are widened to doubles, in which everything below is exact:
// a magnitude below 2^23 times 10^6 needs at most 43 bits. Rounded to
// whole units of 10^-6 (to nearest, ties to even, by the instruction's
// own mode rather than the floating-point unit's), the units are split
// into the whole part and the six decimals, and each of those into two
// groups of four digits. Each float's four groups become its sixteen
// bytes of text: a space, the seven whole digits, a minus sign, the point
// and the six decimals. A shuffle per float then drops the leading zeros
// and the sign it does not have, and moves the space to the end.

constexpr std::size_t kBlock = 4;
constexpr int kWholeDigits = 7;

// floor(x / divisor) for whole numbers x up to 2^43, by a product with the
// divisor's inverse: half an inverse added keeps an exact quotient from
// falling below its whole number by the product's rounding, and stays
// below the next whole number.
QVPACK_AVX2 __m256d quotient(__m256d x, double divisor) {
    const __m256d scaled = _mm256_mul_pd(x, _mm256_set1_pd(1 / divisor));
    return _mm256_floor_pd(_mm256_add_pd(scaled, _mm256_set1_pd(0.5 / divisor)));
}

// Numbers below 10^8 as their high and low four digits.
struct Groups {
    __m128i high;
    __m128i low;
};

QVPACK_AVX2 Groups fourDigitGroups(__m256d x) {
    constexpr double kGroup = 10000;
    const __m256d high = quotient(x, kGroup);
    const __m256d low = _mm256_sub_pd(x, _mm256_mul_pd(high, _mm256_set1_pd(kGroup)));
    return {_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low)};
}

// The 16-bit lanes of each 16-byte half: the digit pairs of two floats'
// groups, each pair's tens and ones to two bytes, tens first, and the
// characters that stand where a group's digits are always zero: the space
// before the whole digits, the minus sign and the point before the
// decimals. The tens and ones of a pair p as one lane are
// tens + 256 x ones, that is 256 x p - 2559 x tens.
QVPACK_AVX2 __m256i charactersOfPairs(__m256i pairs) {
    const __m256i tens = _mm256_mulhi_epu16(pairs, _mm256_set1_epi16(6554));  // x * 6554 >> 16 is x / 10 below 100
    const __m256i digits =
        _mm256_sub_epi16(_mm256_slli_epi16(pairs, 8), _mm256_mullo_epi16(tens, _mm256_set1_epi16(2559)));
    const __m128i frame = _mm_setr_epi8(' ', '0', '0', '0', '0', '0', '0', '0', '-', '.', '0', '0', '0', '0', '0', '0');
    return _mm256_or_si256(digits, _mm256_set_m128i(frame, frame));
}

// The shuffles that place one float's text: for each sign and count of
// leading zeros, the minus sign if negative, the whole digits from the
// first that is not zero (the last is kept), the point, the decimals and
// the space.
constexpr std::size_t kPlaceSize = 16;
using Placement = std::array<std::int8_t, kPlaceSize>;

constexpr Placement placement(int negative, int zeros) {
    Placement order{};
    std::size_t at = 0;
    if (negative != 0) order[at++] = 8;
    for (int digit = 1 + zeros; digit <= kWholeDigits; ++digit) order[at++] = static_cast<std::int8_t>(digit);
    for (int decimal = 9; decimal < 16; ++decimal) order[at++] = static_cast<std::int8_t>(decimal);
    order[at++] = 0;
    while (at < kPlaceSize) order[at++] = -1;  // a zero byte, past the text
    return order;
}

constexpr std::array<Placement, 2 * kWholeDigits> makePlacements() {
    std::array<Placement, 2 * kWholeDigits> placements{};
    for (int negative = 0; negative < 2; ++negative) {
        for (int zeros = 0; zeros < kWholeDigits; ++zeros) {
            placements[static_cast<std::size_t>(negative * kWholeDigits + zeros)] = placement(negative, zeros);
        }
    }
    return placements;
}

alignas(16) constexpr std::array<Placement, 2 * kWholeDigits> kPlacements = makePlacements();

QVPACK_AVX2 __m128i magnitudes(__m128i bits) { return _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF)); }

QVPACK_AVX2 bool allCommon(__m128i bits) {
    const __m128i common = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(kWholeBits)), magnitudes(bits));
    return _mm_movemask_ps(_mm_castsi128_ps(common)) == 0xF;
}

// How each float of a block is placed: its shuffle's offset in
// kPlacements and the length of its text with the space.
struct Placements {
    alignas(16) std::uint32_t offset[kBlock];
    alignas(16) std::uint32_t length[kBlock];
};

// The leading zeros of each whole part are the whole digits it lacks: the
// comparisons with 9, 99, ... 999999 that fail.
QVPACK_AVX2 Placements placements(__m128i bits, __m128i whole) {
    __m128i zeros = _mm_set1_epi32(kWholeDigits - 1);
    for (int limit = 9; limit < 1000000; limit = limit * 10 + 9) {
        zeros = _mm_add_epi32(zeros, _mm_cmpgt_epi32(whole, _mm_set1_epi32(limit)));
    }
    const __m128i negative = _mm_srli_epi32(bits, 31);
    const __m128i index = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(negative, 3), negative), zeros);
    Placements where;
    _mm_store_si128(reinterpret_cast<__m128i*>(where.offset), _mm_slli_epi32(index, 4));
    _mm_store_si128(reinterpret_cast<__m128i*>(where.length),
                    _mm_add_epi32(_mm_sub_epi32(_mm_set1_epi32(kPlaceSize - 1), zeros), negative));
    return where;
}

// Writes the `i`th float's text from its sixteen bytes.
QVPACK_AVX2 char* place(char* out, __m128i text, const Placements& where, std::size_t i) {
    const char* order = reinterpret_cast<const char*>(kPlacements.data()) + where.offset[i];
    const __m128i shuffled = _mm_shuffle_epi8(text, _mm_load_si128(reinterpret_cast<const __m128i*>(order)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), shuffled);
    return out + where.length[i];
}

// The sixteen bytes of each float of a block: the first and third in the
// halves of `even`, the second and fourth in `odd`.
struct BlockTexts {
    __m256i even;
    __m256i odd;
};

// Each float's four groups side by side as 16-bit lanes, whole high and
// low, decimals high and low: the first two floats in the low half, the
// others in the high half.
QVPACK_AVX2 __m256i sideBySide(const Groups& whole, const Groups& decimals) {
    const __m128i highs = _mm_packus_epi32(whole.high, decimals.high);
    const __m128i lows = _mm_packus_epi32(whole.low, decimals.low);
    const __m128i wholes = _mm_unpacklo_epi16(highs, lows);
    const __m128i fractions = _mm_unpackhi_epi16(highs, lows);
    return _mm256_set_m128i(_mm_unpackhi_epi32(wholes, fractions), _mm_unpacklo_epi32(wholes, fractions));
}

QVPACK_AVX2 BlockTexts blockTexts(__m256i groups) {
    // x * 5243 >> 19 is x / 100 below 10^4.
    const __m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(groups, _mm256_set1_epi16(5243)), 3);
    const __m256i rest = _mm256_sub_epi16(groups, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(100)));
    return {charactersOfPairs(_mm256_unpacklo_epi16(hundreds, rest)),
            charactersOfPairs(_mm256_unpackhi_epi16(hundreds, rest))};
}

QVPACK_AVX2 char* writeBlock(char* out, __m128i bits) {
    constexpr double kUnits = 1000000;
    const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(_mm_castsi128_ps(magnitudes(bits))), _mm256_set1_pd(kUnits));
    const __m256d units = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d whole = quotient(units, kUnits);
    const Groups wholeGroups = fourDigitGroups(whole);
    const Groups decimalGroups = fourDigitGroups(_mm256_sub_pd(units, _mm256_mul_pd(whole, _mm256_set1_pd(kUnits))));
    const Placements where = placements(bits, _mm256_cvttpd_epi32(whole));
    const BlockTexts texts = blockTexts(sideBySide(wholeGroups, decimalGroups));
    out = place(out, _mm256_castsi256_si128(texts.even), where, 0);
    out = place(out, _mm256_castsi256_si128(texts.odd), where, 1);
    out = place(out, _mm256_extracti128_si256(texts.even, 1), where, 2);
    return place(out, _mm256_extracti128_si256(texts.odd, 1), where, 3);
}

// Blocks of four common floats at once; the floats after the last block,
// and those of a block with another float, one at a time.
QVPACK_AVX2 Written writeListAvx2(char* out, const char* bits, std::size_t count) {
    std::size_t at = 0;
    for (; at + kBlock <= count; at += kBlock) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + at * kFloatSize));
        if (!allCommon(block)) break;
        out = writeBlock(out, block);
    }
    for (; at < count; ++at) {
        const auto number = loadLittleEndian<std::uint32_t>(bits + at * kFloatSize);
        if (!isCommon(number)) return {out, at};
        out = writeCommonFloat(out, number);
    }
    return {out, count};
}

FloatKernel detectKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return FloatKernel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return FloatKernel::sse41;
    return FloatKernel::portable;
}

}  // namespace

FloatKernel fastestKernel() {
    static const FloatKernel kernel = detectKernel();
    return kernel;
}

ListWriter listWriter(FloatKernel kernel) {
    switch (kernel) {
        case FloatKernel::avx2:
            return writeListAvx2;
        case FloatKernel::sse41:
            return writeListSse41;
        case FloatKernel::portable:
            break;
    }
    return nullptr;
}

#else

// Elsewhere the portable code does everything.
FloatKernel fastestKernel() { return FloatKernel::portable; }

ListWriter listWriter(FloatKernel) { return nullptr; }

#endif

}  // namespace QVPack::FloatBlocks
