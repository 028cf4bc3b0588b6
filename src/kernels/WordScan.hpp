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

// Where the first marked byte stands in its word (the marks not zero):
// its mark alone, moved to the lowest bit of its byte, multiplies the
// byte numbers 7 to 0 so that the top byte holds its own.
constexpr unsigned firstMarkedByte(std::uint64_t marks) {
    const std::uint64_t first = (marks & (0 - marks)) >> 7;
    return static_cast<unsigned>((first * 0x0001020304050607u) >> 56);
}

}  // namespace QVPack
