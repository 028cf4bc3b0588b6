// The XML scans of both directions, 16 bytes at a time with SSE2 (part of
// every x86-64 processor): each gives a bit for each of the 16 bytes at
// `at` where its scan may stop, the first of them in the lowest bit. The
// byte sets come from the XML form's one table (format/XmlCharClasses);
// the callers hold the portable scans beside these and take these only
// where vectorKernel() is SSE2 or newer.
#pragma once

#include "format/XmlCharClasses.hpp"
#include "kernels/VectorKernels.hpp"

#ifdef QVXML_VECTOR_X86
#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace QVPack::TextScans {

inline __m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

inline unsigned bitsOf(__m128i marks) { return static_cast<unsigned>(_mm_movemask_epi8(marks)); }

// The bytes of `bytes` that are one of `Set`'s, a set known when the code
// is compiled: one comparison a byte of it, unrolled, with no loop left
// to run per 16 bytes.
template <const auto& Set, std::size_t... I>
inline __m128i anyOfEach(__m128i bytes, std::index_sequence<I...>) {
    __m128i marks = _mm_setzero_si128();
    ((marks = _mm_or_si128(marks, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Set[I])))), ...);
    return marks;
}
template <const auto& Set>
inline __m128i anyOf(__m128i bytes) {
    return anyOfEach<Set>(bytes, std::make_index_sequence<Set.size()>());
}

// The markup characters, which the writer escapes, one a byte.
inline constexpr std::array<char, kXmlEntities.size()> kMarkupChars = [] {
    std::array<char, kXmlEntities.size()> chars{};
    for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = kXmlEntities[i].character;
    return chars;
}();
// The bytes up to the space: the blanks, control bytes and the zero byte.
inline __m128i upToSpace(__m128i bytes) { return _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes); }

// The markup characters, which the writer escapes.
inline unsigned markupIn16(const char* at) { return bitsOf(anyOf<kMarkupChars>(load16(at))); }

// Where a run of character data kept as it stands ends: a byte up to the
// space but a space, one of kXmlTextEnds, or a space before a byte up to the space
// (which the 17th byte, at + 16, may be).
inline unsigned keptRunEndsIn16(const char* at) {
    const __m128i bytes = load16(at);
    const unsigned markup = bitsOf(anyOf<kXmlTextEnds>(bytes));
    const unsigned spaces = bitsOf(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
    const unsigned low = bitsOf(upToSpace(bytes));
    const unsigned lowNext = (low >> 1) | (static_cast<unsigned char>(at[16]) <= ' ' ? 1u << 15 : 0u);
    return markup | (low & ~spaces) | (spaces & lowNext);
}

// Where a tag's name may end: a byte up to the space, or one of the other
// bytes that end it. A control byte other than a blank does not end it:
// the caller steps over it.
inline unsigned nameStopsIn16(const char* at) {
    const __m128i bytes = load16(at);
    return bitsOf(_mm_or_si128(upToSpace(bytes), anyOf<kXmlNameEnds>(bytes)));
}

// The bytes that are not blanks.
inline unsigned notBlankIn16(const char* at) { return ~bitsOf(anyOf<kXmlBlanks>(load16(at))) & 0xFFFFu; }

}  // namespace QVPack::TextScans
#endif
