// The texts of the common floats with the instructions of newer
// processors: one at a time with a rounding instruction (SSE4.1), or four
// at a time with vector instructions (AVX2); the portable code in
// Floats.cpp writes the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/Floats.hpp"

namespace QVPack::FloatBlocks {

// The fastest kernel this processor runs, found once.
FloatKernel fastestKernel();

// Writes the text of one float and a space after it; returns their end.
using FloatWriter = char* (*)(char* out, std::uint32_t bits);

// Writes the texts of the `count` floats at `bits` (at least one), each
// followed by a space, and returns where the last text ends (before its
// space). The kernel writes the common floats (a magnitude below 2^23,
// whose text has at most seven whole digits), `uncommon` the others. A
// store may write up to 16 bytes from where a text starts.
using ListWriter = char* (*)(char* out, const char* bits, std::size_t count, FloatWriter uncommon);

// The list writer of a kernel that this processor runs; none for the
// portable code.
ListWriter listWriter(FloatKernel kernel);

}  // namespace QVPack::FloatBlocks
