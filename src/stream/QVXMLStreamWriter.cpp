/*
 * Packs the XML source during construction and hands out the stored result later. A text the XML
 * reader refuses makes the constructor throw, while a document that yields no image leaves a
 * refusal message, which image() throws at each request.
 */
#include "stream/QVXMLStreamWriter.hpp"

#include <stdexcept>
#include <utility>

#include "format/XmlErrors.hpp"
#include "io/Files.hpp"

namespace QVPack {

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path, ContentDigest* read)
    : QVXMLStreamWriter(XmlSource(path, read)) {}

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml) : QVXMLStreamWriter(XmlSource(xml)) {}

QVXMLStreamWriter::QVXMLStreamWriter(XmlSource&& source) : packed_(packedFrom(source)) {}

StreamPack QVXMLStreamWriter::packedFrom(XmlSource& source) {
    try {
        return streamPackedImage(source.data(), [&source] { source.release(); });
    } catch (const XmlRefusal& refusal) {
        // Only a refused text counts its place, in the text as given.
        refusal.throwAt(source.placeOf(refusal.offset()));
    }
}

void QVXMLStreamWriter::save(const std::string& path, mode_t permissions, const WriteRequests& requests) const {
    writePackedFile(path, image(), permissions, requests);
}

std::string QVXMLStreamWriter::packedImage() const& { return image(); }

std::string QVXMLStreamWriter::packedImage() && {
    // Called for its throw, so that a missing image is not dereferenced below. The move leaves the
    // stored bytes unspecified, so take the image last.
    image();
    return std::move(*packed_.image);
}

const std::string& QVXMLStreamWriter::image() const {
    if (!packed_.image) throw std::runtime_error(packed_.refusal);
    return *packed_.image;
}

}  // namespace QVPack
