// File names reach the library as UTF-8 byte strings.
#pragma once

#include <filesystem>
#include <string>

namespace QVPack {

inline std::filesystem::path filePath(const std::string& utf8) {
    // u8path keeps non-ASCII names intact where the native encoding is not
    // UTF-8 (wide paths on Windows); elsewhere the bytes pass unchanged.
    return std::filesystem::u8path(utf8);
}

}  // namespace QVPack
