/*
 * Decodes a packed image straight into XML text, either to a stream or to a file. The constructors
 * only take hold of the bytes, so a refusal of their content comes from check or writeText, each
 * of which runs a full decoding.
 */
#include "stream/QVXMLStreamReader.hpp"

#include <ostream>

#include "packed/PackedDecoder.hpp"
#include "stream/XmlTextSink.hpp"

namespace QVPack {

QVXMLStreamReader::QVXMLStreamReader(const std::string& path) : owned_(readPackedImage(path)), image_(owned_.view()) {}

QVXMLStreamReader::QVXMLStreamReader(const PackedImage& image) : owned_(image.bytes), image_(owned_.view()) {}

// Borrows the bytes and leaves owned_ unused, so the caller must keep them alive while this reader
// decodes.
QVXMLStreamReader::QVXMLStreamReader(PackedBytes image) : image_(image.bytes) {}

// The flag is set before decoding starts, so a decoding that throws counts too and the next one
// stays silent.
bool QVXMLStreamReader::noticesPrinted() const {
    const bool printed = decoded_;
    decoded_ = true;
    return printed;
}

void QVXMLStreamReader::check() const {
    PackedDecoder decoder(image_, noticesPrinted() ? PackedDecoder::Notices::Silent : PackedDecoder::Notices::Print);
    CheckSink sink;
    decoder.decodeRoot(sink);
}

void QVXMLStreamReader::writeText(std::ostream& out) const {
    PackedDecoder decoder(image_, noticesPrinted() ? PackedDecoder::Notices::Silent : PackedDecoder::Notices::Print);
    // The XML of a packed file is a few times its size.
    TextOutput text(out, 4 * image_.size());
    XmlTextSink sink(text, decoder.usableNames(), decoder.usableNameBytes(), watchNotes_);
    decoder.decodeRoot(sink);
    text.flush();
    mayHaveNotes_ = sink.mayHaveNotes();
}

void QVXMLStreamReader::write(std::ostream& out) const {
    check();
    writeText(out);
}

void QVXMLStreamReader::save(const std::string& path, mode_t permissions, const WriteRequests& requests) const {
    writeXmlFile(
        path, permissions, [this](std::ostream& out) { writeText(out); }, [this] { check(); }, requests);
}

}  // namespace QVPack
