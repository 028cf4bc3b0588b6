// The long runs of base64 done with vector instructions, 16 or 32
// characters at a time; the portable code in Base64.cpp does the rest.
#pragma once

#include <cstddef>

#include "format/Base64.hpp"

namespace QVPack::Base64Blocks {

// Returned by the functions below for a character outside the alphabet
// ("=" included).
constexpr std::size_t kRefused = static_cast<std::size_t>(-1);

// No kernel encodes a block from fewer bytes.
constexpr std::size_t kShortestEncodeBlock = 16;

// Encodes whole blocks from the start of `in` while the kernel's loads
// stay inside its `size` bytes; returns the bytes done, a multiple of 3,
// after writing their 4/3 as many characters at `out`.
std::size_t encode(VectorKernel kernel, char* out, const unsigned char* in, std::size_t size);

// Decodes whole blocks from the start of `text`, `size` characters
// before any padding (a multiple of 4), into `out`, which holds 3/4 as
// many bytes and is written only there; returns the characters done, a
// multiple of 4.
std::size_t decode(VectorKernel kernel, char* out, const char* text, std::size_t size);

// Checks whole blocks from the start of `text` against the alphabet;
// returns the characters done.
// Both return kRefused at a block with a character outside the alphabet.
std::size_t check(VectorKernel kernel, const char* text, std::size_t size);

}  // namespace QVPack::Base64Blocks
