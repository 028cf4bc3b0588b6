// Arbitrary bytes as a packed file: the reader either refuses them with a
// std::runtime_error or produces a tree that the XML writer can write.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "reader/QVXMLReader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Encrypted sections print a notice per section; keep the fuzzer quiet.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const QVPack::QVXMLReader reader(QVPack::PackedImage{std::string(reinterpret_cast<const char*>(data), size)});
        std::ostringstream xml;
        reader.write(xml);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
