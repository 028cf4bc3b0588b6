#include "kernels/Base64Blocks.hpp"

#include <iterator>

#ifdef QVXML_VECTOR_X86
#include <immintrin.h>
#endif

namespace QVPack::Base64Blocks {

#ifdef QVXML_VECTOR_X86
namespace {

// Each block of 16 bytes holds four groups of three bytes (or of four
// characters); a block of 32 is two such halves, every step below works
// within a half.

// Moves each group's three bytes a, b, c to four places b a c b, so that
// every sextet lies within one 16-bit half of its 32 bits.
QVXML_SSE41 __m128i spreadGroups(__m128i bytes) {
    return _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
}

// The four sextets of each spread group, one per byte in text order: the
// first and third shifted down by a high multiplication, the second and
// fourth up by a low one.
QVXML_SSE41 __m128i sextets(__m128i spread) {
    const __m128i down = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i up = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(down, up);
}

// Sextets to characters: each is offset by what its range of the
// alphabet adds, found by a table lookup on 0 (lower case), 1-12 (digits,
// "+", "/") or 13 (upper case).
QVXML_SSE41 __m128i characters(__m128i values) {
    const __m128i range = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                       _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
}

// The characters of the alphabet are told by their two halves: a bit of
// the low half's entry meets one of the high half's exactly when the
// character is not of the alphabet.
QVXML_SSE41 __m128i lowNibbleClasses() {
    return _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
                         0x1A);
}
QVXML_SSE41 __m128i highNibbleClasses() {
    return _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                         0x10);
}
// What each character's value differs by, looked up on its high half,
// with "/" (the only character of its range not next to the others) one
// entry before.
QVXML_SSE41 __m128i valueOffsets() {
    return _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
}

QVXML_SSE41 __m128i highNibbles(__m128i text) { return _mm_and_si128(_mm_srli_epi32(text, 4), _mm_set1_epi8(0x0F)); }

QVXML_SSE41 bool inAlphabet(__m128i text) {
    const __m128i low = _mm_shuffle_epi8(lowNibbleClasses(), _mm_and_si128(text, _mm_set1_epi8(0x0F)));
    return _mm_testz_si128(low, _mm_shuffle_epi8(highNibbleClasses(), highNibbles(text))) != 0;
}

// Sixteen characters of the alphabet to their twelve bytes, in the low
// 12 bytes of the result.
QVXML_SSE41 __m128i bytesOf(__m128i text) {
    const __m128i slash = _mm_cmpeq_epi8(text, _mm_set1_epi8('/'));
    const __m128i values =
        _mm_add_epi8(text, _mm_shuffle_epi8(valueOffsets(), _mm_add_epi8(slash, highNibbles(text))));
    // Two sextets to 12 bits, two of those to 24, each group's highest
    // byte first.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

QVXML_SSE41 __m128i load16(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
QVXML_SSE41 void store16(void* at, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(at), v); }

// Each loop below runs while its loads stay inside the input and its
// stores inside the output: a block of 16 bytes reads 16 to encode 12,
// a block of 16 characters writes 16 bytes to decode 12.

QVXML_SSE41 std::size_t encodeSse(char* out, const unsigned char* in, std::size_t size, std::size_t i) {
    for (; i + 16 <= size; i += 12, out += 16) store16(out, characters(sextets(spreadGroups(load16(in + i)))));
    return i;
}

QVXML_SSE41 std::size_t decodeSse(char* out, const char* text, std::size_t size, std::size_t i) {
    for (; i + 24 <= size; i += 16, out += 12) {
        const __m128i chars = load16(text + i);
        if (!inAlphabet(chars)) return kRefused;
        store16(out, bytesOf(chars));
    }
    return i;
}

QVXML_SSE41 std::size_t checkSse(const char* text, std::size_t size, std::size_t i) {
    for (; i + 16 <= size; i += 16) {
        if (!inAlphabet(load16(text + i))) return kRefused;
    }
    return i;
}

// The same steps on both halves of 32 bytes.
QVXML_AVX2 __m256i both(__m128i table) { return _mm256_broadcastsi128_si256(table); }

QVXML_AVX2 __m256i spreadGroups(__m256i bytes) {
    return _mm256_shuffle_epi8(bytes, both(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
}

QVXML_AVX2 __m256i sextets(__m256i spread) {
    const __m256i down =
        _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i up =
        _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(down, up);
}

QVXML_AVX2 __m256i characters(__m256i values) {
    const __m256i range =
        _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                        _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(both(offsets), range), values);
}

QVXML_AVX2 __m256i highNibbles(__m256i text) {
    return _mm256_and_si256(_mm256_srli_epi32(text, 4), _mm256_set1_epi8(0x0F));
}

QVXML_AVX2 bool inAlphabet(__m256i text) {
    const __m256i low = _mm256_shuffle_epi8(both(lowNibbleClasses()), _mm256_and_si256(text, _mm256_set1_epi8(0x0F)));
    return _mm256_testz_si256(low, _mm256_shuffle_epi8(both(highNibbleClasses()), highNibbles(text))) != 0;
}

// Thirty-two characters to their 24 bytes, in the low 24 bytes of the
// result.
QVXML_AVX2 __m256i bytesOf(__m256i text) {
    const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(both(valueOffsets()), _mm256_add_epi8(slash, highNibbles(text))));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i halves = _mm256_shuffle_epi8(
        groups, both(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
    return _mm256_permutevar8x32_epi32(halves, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

QVXML_AVX2 __m256i load32(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
QVXML_AVX2 void store32(void* at, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }

// Two blocks of 12 bytes, one in each half.
QVXML_AVX2 __m256i loadTwelveTwice(const unsigned char* in) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(in)), load16(in + 12), 1);
}

QVXML_AVX2 std::size_t encodeAvx2(char* out, const unsigned char* in, std::size_t size) {
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24, out += 32) store32(out, characters(sextets(spreadGroups(loadTwelveTwice(in + i)))));
    return encodeSse(out, in, size, i);
}

// 32 characters write 32 bytes to decode 24: the loop stops where fewer
// than 44 characters, 33 bytes, are left.
QVXML_AVX2 std::size_t decodeAvx2(char* out, const char* text, std::size_t size) {
    std::size_t i = 0;
    for (; i + 44 <= size; i += 32, out += 24) {
        const __m256i chars = load32(text + i);
        if (!inAlphabet(chars)) return kRefused;
        store32(out, bytesOf(chars));
    }
    return decodeSse(out, text, size, i);
}

QVXML_AVX2 std::size_t checkAvx2(const char* text, std::size_t size) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        if (!inAlphabet(load32(text + i))) return kRefused;
    }
    return checkSse(text, size, i);
}

std::size_t encodeSse41(char* out, const unsigned char* in, std::size_t size) {
    return encodeSse(out, in, size, 0);
}
std::size_t decodeSse41(char* out, const char* text, std::size_t size) {
    return decodeSse(out, text, size, 0);
}
std::size_t checkSse41(const char* text, std::size_t size) { return checkSse(text, size, 0); }

}  // namespace
#endif

namespace {

std::size_t encodeNone(char*, const unsigned char*, std::size_t) { return 0; }
std::size_t decodeNone(char*, const char*, std::size_t) { return 0; }
std::size_t checkNone(const char*, std::size_t) { return 0; }

// One kernel's three loops; the portable kernel does none of the work here.
struct Kernel {
    std::size_t (*encode)(char*, const unsigned char*, std::size_t);
    std::size_t (*decode)(char*, const char*, std::size_t);
    std::size_t (*check)(const char*, std::size_t);
};

// Indexed by VectorKernel: the blocks need SSE4.1; a build without vector
// code never chooses a kernel past the portable one.
constexpr Kernel kNone = {encodeNone, decodeNone, checkNone};
#ifdef QVXML_VECTOR_X86
constexpr Kernel kKernels[] = {kNone, kNone, {encodeSse41, decodeSse41, checkSse41}, {encodeAvx2, decodeAvx2, checkAvx2}};
#else
constexpr Kernel kKernels[] = {kNone, kNone, kNone, kNone};
#endif
static_assert(std::size(kKernels) == kVectorKernels);

const Kernel& kernelOf(VectorKernel kernel) { return kKernels[static_cast<int>(kernel)]; }

}  // namespace

std::size_t encode(VectorKernel kernel, char* out, const unsigned char* in, std::size_t size) {
    return kernelOf(kernel).encode(out, in, size);
}

std::size_t decode(VectorKernel kernel, char* out, const char* text, std::size_t size) {
    return kernelOf(kernel).decode(out, text, size);
}

std::size_t check(VectorKernel kernel, const char* text, std::size_t size) {
    return kernelOf(kernel).check(text, size);
}

}  // namespace QVPack::Base64Blocks
