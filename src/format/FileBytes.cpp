#include "format/FileBytes.hpp"

#include <fstream>
#include <system_error>

#include "format/FilePath.hpp"

namespace QVPack {
namespace {
constexpr std::size_t kReadChunk = 1 << 16;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    const std::filesystem::path file = filePath(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string bytes;
    // The size is only a hint: the file may change while it is read.
    const auto size = std::filesystem::file_size(file, error);
    if (!error) bytes.reserve(static_cast<std::size_t>(size));
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + kReadChunk);
        const auto got = in.rdbuf()->sgetn(&bytes[used], static_cast<std::streamsize>(kReadChunk));
        bytes.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return bytes;
    }
}

}  // namespace QVPack
