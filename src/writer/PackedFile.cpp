/*
 * Moves whole files between disk and memory for packing, turning each failure into a
 * std::runtime_error.
 */
#include "writer/PackedFile.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "format/FileBytes.hpp"
#include "format/FilePath.hpp"

namespace QVPack {

std::string readXmlFile(const std::string& path) {
    std::optional<std::string> text = readFileBytes(path);
    if (!text) throw std::runtime_error("XML parsing error");
    return std::move(*text);
}

void writePackedFile(const std::string& path, const std::string& image) {
    std::ofstream out(filePath(path), std::ios::binary);
    if (!out.is_open()) throw std::runtime_error("Can't open the file");
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    // Closing flushes what the stream still buffers, so fail() is asked afterwards; asked earlier,
    // it could miss a write that fails only here.
    out.close();
    if (out.fail()) throw std::runtime_error("Can't write the file");
}

}  // namespace QVPack
