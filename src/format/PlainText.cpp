#include "format/PlainText.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format/ByteOrder.hpp"

#ifdef QVXML_VECTOR_X86
#include <immintrin.h>
#endif

namespace QVPack {
namespace {

// Returned by a kernel at a block that is not plain.
constexpr std::size_t kNotPlain = static_cast<std::size_t>(-1);
// No kernel judges a block of a shorter text.
constexpr std::size_t kShortestBlockText = 17;

// Each block is compared with the block one byte further on, for two
// blanks in a row: a kernel's loop runs while that load stays inside the
// text, and the portable loop takes the rest.
#ifdef QVXML_VECTOR_X86

// A printable byte plus 0x60 is, as a signed byte, -128 to -34: the
// others lie above.
QVXML_SSE41 bool plainBlock(__m128i bytes, __m128i next) {
    const __m128i printable = _mm_cmpgt_epi8(_mm_set1_epi8(-33), _mm_add_epi8(bytes, _mm_set1_epi8(0x60)));
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i pairs = _mm_and_si128(_mm_cmpeq_epi8(bytes, blank), _mm_cmpeq_epi8(next, blank));
    return _mm_movemask_epi8(_mm_andnot_si128(pairs, printable)) == 0xFFFF;
}

QVXML_SSE41 __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

QVXML_SSE41 std::size_t plainSse(const char* text, std::size_t size, std::size_t i) {
    for (; i + 17 <= size; i += 16) {
        if (!plainBlock(load16(text + i), load16(text + i + 1))) return kNotPlain;
    }
    return i;
}

QVXML_AVX2 bool plainBlock(__m256i bytes, __m256i next) {
    const __m256i printable =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(-33), _mm256_add_epi8(bytes, _mm256_set1_epi8(0x60)));
    const __m256i blank = _mm256_set1_epi8(' ');
    const __m256i pairs = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, blank), _mm256_cmpeq_epi8(next, blank));
    return _mm256_movemask_epi8(_mm256_andnot_si256(pairs, printable)) == -1;
}

QVXML_AVX2 __m256i load32(const char* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }

QVXML_AVX2 std::size_t plainAvx2(const char* text, std::size_t size) {
    std::size_t i = 0;
    for (; i + 33 <= size; i += 32) {
        if (!plainBlock(load32(text + i), load32(text + i + 1))) return kNotPlain;
    }
    return plainSse(text, size, i);
}

std::size_t plainSse41(const char* text, std::size_t size) { return plainSse(text, size, 0); }

#endif

std::size_t plainNone(const char*, std::size_t) { return 0; }

// Indexed by VectorKernel.
#ifdef QVXML_VECTOR_X86
constexpr std::size_t (*kKernels[])(const char*, std::size_t) = {plainNone, plainNone, plainSse41, plainAvx2};
#else
constexpr std::size_t (*kKernels[])(const char*, std::size_t) = {plainNone, plainNone, plainNone, plainNone};
#endif
static_assert(std::size(kKernels) == kVectorKernels);

// The bytes from the start of `text` that the kernel found plain, or kNotPlain.
std::size_t plainBlocks(VectorKernel kernel, std::string_view text) {
    return kKernels[static_cast<int>(kernel)](text.data(), text.size());
}

// The portable code judges eight bytes at a time, each in its own byte
// of a word, with no carry from one byte to the next.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x80 * kOnes;
constexpr std::size_t kWord = sizeof(std::uint64_t);

// The high bit of each byte of `word` that is not printable: a high bit,
// or low seven bits below 0x20 (which 0x60 does not lift to 0x80) or 0x7F
// (which 1 does).
std::uint64_t unprintable(std::uint64_t word) {
    const std::uint64_t low = word & ~kHighBits;
    return (word | ~(low + 0x60 * kOnes) | (low + kOnes)) & kHighBits;
}
// The high bit of each byte of `word` that is a blank: of each zero byte
// once blanks are zeroed.
std::uint64_t blanks(std::uint64_t word) {
    const std::uint64_t zeroed = word ^ (0x20 * kOnes);
    return ~(((zeroed & ~kHighBits) + ~kHighBits) | zeroed) & kHighBits;
}
// A byte of the word, in the order of the text, is (blanks >> 8) below
// the one after it; `before`, the high bit of a blank before the word.
bool plainWord(std::uint64_t word, std::uint64_t before) {
    const std::uint64_t blank = blanks(word);
    return (unprintable(word) | (blank & (blank >> 8 | before))) == 0;
}

// The portable code, from `i` (the pairs of blanks that start before it
// were judged): whole words, then the last eight bytes, which hold the
// pair across the last two words; or each byte of a text shorter than a
// word.
bool plainFrom(std::string_view text, std::size_t i) {
    const char* bytes = text.data();
    const std::size_t size = text.size();
    if (size < kWord) {
        for (; i < size; ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (c - 0x20u >= 0x5Fu || (c == ' ' && i + 1 < size && bytes[i + 1] == ' ')) return false;
        }
        return true;
    }
    std::uint64_t before = 0;
    for (; i + kWord <= size; i += kWord) {
        const auto word = loadLittleEndian<std::uint64_t>(bytes + i);
        if (!plainWord(word, before)) return false;
        before = blanks(word) >> 56;
    }
    return i == size || plainWord(loadLittleEndian<std::uint64_t>(bytes + size - kWord), 0);
}

}  // namespace

bool isPlainText(std::string_view text) { return isPlainText(vectorKernel(), text); }

bool isPlainText(VectorKernel kernel, std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    const bool blocks = kernel != VectorKernel::portable && text.size() >= kShortestBlockText;
    const std::size_t done = blocks ? plainBlocks(kernel, text) : 0;
    return done != kNotPlain && plainFrom(text, done);
}

}  // namespace QVPack
