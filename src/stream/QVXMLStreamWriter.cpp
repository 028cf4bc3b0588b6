#include "stream/QVXMLStreamWriter.hpp"

#include <stdexcept>
#include <utility>

#include "io/Files.hpp"

namespace QVPack {

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path, ContentDigest* read)
    : QVXMLStreamWriter(XmlSource(path, read)) {}

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml) : QVXMLStreamWriter(XmlSource(std::move(xml))) {}

QVXMLStreamWriter::QVXMLStreamWriter(XmlSource&& source)
    : packed_(streamPackedImage(source.data(), [&source] { source.release(); })) {}

void QVXMLStreamWriter::save(const std::string& path, mode_t permissions, const WriteRequests& requests) const {
    writePackedFile(path, image(), permissions, requests);
}

std::string QVXMLStreamWriter::packedImage() const& { return image(); }

std::string QVXMLStreamWriter::packedImage() && {
    image();
    return std::move(*packed_.image);
}

const std::string& QVXMLStreamWriter::image() const {
    if (!packed_.image) throw std::runtime_error(packed_.refusal);
    return *packed_.image;
}

}  // namespace QVPack
