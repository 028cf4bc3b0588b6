// The texts of the common floats with the instructions of newer
// processors: one at a time with a rounding instruction (SSE4.1), or four
// at a time with vector instructions (AVX2); the portable code in
// Floats.cpp writes the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/Floats.hpp"

namespace QVPack::FloatBlocks {

struct Written {
    char* end;          // where the texts end
    std::size_t count;  // how many floats they are
};

// Writes the texts of the `count` floats at `bits`, each followed by a
// space, while they are common (a magnitude below 2^23, whose text has at
// most seven whole digits); stops before the first that is not. A store
// may write up to 16 bytes from where a text starts.
using ListWriter = Written (*)(char* out, const char* bits, std::size_t count);

#ifdef QVXML_VECTOR_X86
QVXML_SSE41 Written writeListSse41(char* out, const char* bits, std::size_t count);
QVXML_SSE41 Written writeListAvx2(char* out, const char* bits, std::size_t count);
// Indexed by VectorKernel: the portable code, and SSE2 alone, write every
// text in Floats.cpp.
inline constexpr ListWriter kListWriters[] = {nullptr, nullptr, writeListSse41, writeListAvx2};
#else
inline constexpr ListWriter kListWriters[] = {nullptr, nullptr, nullptr, nullptr};
#endif
static_assert(sizeof kListWriters / sizeof kListWriters[0] == kVectorKernels);

// The list writer of a kernel that this processor runs; none where the
// portable code writes every text. Inline: it is asked for each list.
inline ListWriter listWriter(VectorKernel kernel) { return kListWriters[static_cast<int>(kernel)]; }

}  // namespace QVPack::FloatBlocks
