#include "format/FileBytes.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include "format/FilePath.hpp"

namespace QVPack {
namespace {
constexpr std::size_t kReadChunk = 1 << 14;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    const std::filesystem::path file = filePath(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    // Read the size the file reports in one go, then whatever more there
    // is (a file that grew, or one whose size is not known) in chunks.
    std::string bytes;
    const auto size = std::filesystem::file_size(file, error);
    if (!error && size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        const auto got = in.rdbuf()->sgetn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(got));
    }
    std::array<char, kReadChunk> chunk;
    for (;;) {
        const auto got = in.rdbuf()->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (got <= 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace QVPack
