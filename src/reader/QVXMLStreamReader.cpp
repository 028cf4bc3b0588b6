#include "reader/QVXMLStreamReader.hpp"

#include <ostream>

#include "format/Files.hpp"
#include "reader/PackedDecoder.hpp"
#include "reader/XmlTextSink.hpp"

namespace QVPack {

QVXMLStreamReader::QVXMLStreamReader(const std::string& path) : image_(readPackedFile(path)) { check(); }

QVXMLStreamReader::QVXMLStreamReader(PackedImage image) : image_(std::move(image.bytes)) { check(); }

// Every refusal and every notice comes from this first decoding.
void QVXMLStreamReader::check() const {
    PackedDecoder decoder(image_, PackedDecoder::Notices::Print);
    CheckSink sink;
    decoder.decodeRoot(sink);
}

void QVXMLStreamReader::write(std::ostream& out) const {
    PackedDecoder decoder(image_, PackedDecoder::Notices::Silent);
    // The XML of a packed file is a few times its size.
    TextOutput text(out, 4 * image_.size());
    XmlTextSink sink(text);
    decoder.decodeRoot(sink);
    text.flush();
}

void QVXMLStreamReader::save(const std::string& path) const {
    writeXmlFile(path, [this](std::ostream& out) { write(out); });
}

}  // namespace QVPack
