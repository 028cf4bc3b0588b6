// Eight bytes of a text at a time, for the scans that skip runs of bytes
// none of which can stop them: each test marks, in a word read as a
// little-endian number, the bytes it finds. Only the first marked byte is
// sure to be one (a borrow may mark bytes behind it), which is the one
// the scans want.
#pragma once

#include <cstdint>

#include "format/ByteOrder.hpp"

namespace QVPack {

constexpr std::uint64_t kByteOnes = 0x0101010101010101u;
constexpr std::uint64_t kByteHighBits = 0x8080808080808080u;

inline std::uint64_t loadWord(const char* bytes) { return loadLittleEndian<std::uint64_t>(bytes); }

// Marks the bytes below `limit` (at most 128).
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned limit) {
    return (word - kByteOnes * limit) & ~word & kByteHighBits;
}

// Marks the bytes equal to `c`.
constexpr std::uint64_t bytesEqual(std::uint64_t word, char c) {
    return bytesBelow(word ^ (kByteOnes * static_cast<unsigned char>(c)), 1);
}

// Where the first marked byte stands in its word (the marks not zero).
inline unsigned firstMarkedByte(std::uint64_t marks) {
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(marks)) / 8;
#else
    unsigned index = 0;
    for (; (marks & 0x80u) == 0; marks >>= 8) ++index;
    return index;
#endif
}

}  // namespace QVPack
