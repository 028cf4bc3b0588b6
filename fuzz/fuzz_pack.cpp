// Arbitrary bytes (or the long text they describe) as an XML document: the
// packer either refuses them with a std::runtime_error or builds a packed
// image that the reader loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "FuzzInput.hpp"
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string image;
    try {
        QVPack::QVXMLWriter writer(QVPack::XmlText{QVPackFuzz::fuzzText(data, size)});
        image = writer.packedImage();
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Whatever the packer writes, the reader must accept.
    const QVPack::QVXMLReader reader(QVPack::PackedImage{image});
    return 0;
}
