#include "kernels/FloatBlocks.hpp"

#include <cstdint>
#include <cstring>

#include "format/ByteOrder.hpp"
#include "format/Digits.hpp"

#ifdef QVXML_VECTOR_X86
#include <immintrin.h>
#endif

namespace QVPack::FloatBlocks {

#ifdef QVXML_VECTOR_X86
namespace {

// The text of a common float from its parts: the sign, the whole part
// (below 10^7), the first three decimals and the last three; and a space.
[[gnu::always_inline]] inline char* writeParts(char* out, unsigned negative, std::uint32_t whole, std::uint32_t high,
                                               std::uint32_t low) {
    *out = '-';
    out += negative;
    out = whole < 1000 ? writeBelowThousand(out, whole) : writeUpToEightDigits(out, whole);
    out = writeSixDecimals(out, high, low);
    *out = ' ';
    return out + 1;
}

// One common float at a time: its magnitude times 10^6 is exact as a
// double and rounded to whole units of 10^-6 by one instruction (to
// nearest, ties to even, by the instruction's own mode rather than the
// floating-point unit's).
[[gnu::always_inline]] QVXML_SSE41 inline char* writeCommonFloat(char* out, std::uint32_t bits) {
    constexpr std::uint64_t kUnits = 1000000;
    float magnitude = 0;
    const std::uint32_t magnitudeBits = bits & ~kSignBit;
    std::memcpy(&magnitude, &magnitudeBits, sizeof magnitude);
    const __m128d scaled = _mm_set_sd(static_cast<double>(magnitude) * static_cast<double>(kUnits));
    const auto units = static_cast<std::uint64_t>(
        _mm_cvttsd_si64(_mm_round_sd(scaled, scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    const auto whole = static_cast<std::uint32_t>(units / kUnits);
    const auto decimals = static_cast<std::uint32_t>(units - whole * kUnits);
    const std::uint32_t high = decimals / 1000;
    return writeParts(out, bits >> 31, whole, high, decimals - high * 1000);
}

[[gnu::always_inline]] QVXML_SSE41 inline bool isCommon(std::uint32_t bits) { return (bits & ~kSignBit) < kWholeBits; }

}  // namespace

QVXML_SSE41 Written writeListSse41(char* out, const char* bits, std::size_t count) {
    for (std::size_t at = 0; at < count; ++at) {
        const auto number = loadLittleEndian<std::uint32_t>(bits + at * kFloatSize);
        if (!isCommon(number)) return {out, at};
        out = writeCommonFloat(out, number);
    }
    return {out, count};
}

namespace {

// Four floats at a time are widened to doubles, in which everything below
// is exact: a magnitude below 2^23 times 10^6 needs at most 43 bits.
// Rounded to whole units of 10^-6 as one float alone is, the units are
// split into the whole part and the decimals' two halves of three digits,
// whose texts the tables give.

constexpr std::size_t kBlock = 4;

// floor(x / divisor) for whole numbers x up to 2^43, by a product with the
// divisor's inverse: half an inverse added keeps an exact quotient from
// falling below its whole number by the product's rounding, and stays
// below the next whole number.
QVXML_AVX2 __m256d quotient(__m256d x, double divisor) {
    const __m256d scaled = _mm256_mul_pd(x, _mm256_set1_pd(1 / divisor));
    return _mm256_floor_pd(_mm256_add_pd(scaled, _mm256_set1_pd(0.5 / divisor)));
}

QVXML_AVX2 __m128i magnitudes(__m128i bits) { return _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF)); }

QVXML_AVX2 bool allCommon(__m128i bits) {
    const __m128i common = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(kWholeBits)), magnitudes(bits));
    return _mm_movemask_ps(_mm_castsi128_ps(common)) == 0xF;
}

// The parts of the texts of a block's floats, the i-th float's at [i].
struct BlockParts {
    alignas(16) std::uint32_t whole[kBlock];
    alignas(16) std::uint32_t high[kBlock];  // the first three decimals
    alignas(16) std::uint32_t low[kBlock];   // the last three
};

QVXML_AVX2 void storeLanes(std::uint32_t* lanes, __m256d values) {
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm256_cvttpd_epi32(values));
}

QVXML_AVX2 BlockParts blockParts(__m128i bits) {
    constexpr double kUnits = 1000000;
    constexpr double kThousand = 1000;
    const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(_mm_castsi128_ps(magnitudes(bits))), _mm256_set1_pd(kUnits));
    const __m256d units = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d whole = quotient(units, kUnits);
    const __m256d decimals = _mm256_sub_pd(units, _mm256_mul_pd(whole, _mm256_set1_pd(kUnits)));
    const __m256d high = quotient(decimals, kThousand);
    BlockParts parts;
    storeLanes(parts.whole, whole);
    storeLanes(parts.high, high);
    storeLanes(parts.low, _mm256_sub_pd(decimals, _mm256_mul_pd(high, _mm256_set1_pd(kThousand))));
    return parts;
}

// Writes the texts of a block of common floats.
QVXML_AVX2 char* writeBlock(char* out, __m128i bits) {
    const BlockParts parts = blockParts(bits);
    const auto signs = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(bits)));
    // Spelled out rather than by writeParts, which the compiler schedules
    // worse here.
    for (std::size_t i = 0; i < kBlock; ++i) {
        *out = '-';
        out += (signs >> i) & 1;
        const std::uint32_t whole = parts.whole[i];
        out = whole < 1000 ? writeBelowThousand(out, whole) : writeUpToEightDigits(out, whole);
        out = writeSixDecimals(out, parts.high[i], parts.low[i]);
        *out++ = ' ';
    }
    return out;
}

// Blocks of four common floats at once; the floats after the last block,
// and those of a block with another float up to that float, one at a time.
QVXML_AVX2 Written writeBlocksAvx2(char* out, const char* bits, std::size_t count) {
    std::size_t at = 0;
    for (; at + kBlock <= count; at += kBlock) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + at * kFloatSize));
        if (!allCommon(block)) break;
        out = writeBlock(out, block);
    }
    const Written rest = writeListSse41(out, bits + at * kFloatSize, count - at);
    return {rest.end, at + rest.count};
}

}  // namespace

// A list shorter than a block does without the vector registers.
QVXML_SSE41 Written writeListAvx2(char* out, const char* bits, std::size_t count) {
    return count < kBlock ? writeListSse41(out, bits, count) : writeBlocksAvx2(out, bits, count);
}

#endif

}  // namespace QVPack::FloatBlocks
