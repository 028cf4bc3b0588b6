// Little-endian integers in byte strings, independent of the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace QVPack {

template <class T>
T loadLittleEndian(const char* bytes) {
    static_assert(std::is_unsigned_v<T>);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i));
    }
#else
    // On a little-endian host the bytes are the value.
    T value;
    std::memcpy(&value, bytes, sizeof value);
#endif
    return value;
}

// Writes `value` over the bytes at `out`.
template <class T>
void storeLittleEndian(char* out, T value) {
    static_assert(std::is_unsigned_v<T>);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
#else
    std::memcpy(out, &value, sizeof value);
#endif
}

template <class T>
void appendLittleEndian(std::string& out, T value, std::size_t width = sizeof(T)) {
    static_assert(std::is_unsigned_v<T>);
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
    out.append(bytes, width);
}

}  // namespace QVPack
