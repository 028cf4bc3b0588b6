/*
 * Packs the XML during construction where the streaming pass accepts it, and otherwise keeps a
 * parsed document from which packedImage() builds the records on request.
 */
#include "writer/QVXMLStreamWriter.hpp"

#include "format/Files.hpp"
#include "writer/RecordBuilder.hpp"
#include "writer/StreamRecordBuilder.hpp"

namespace QVPack {

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path) : source_(path) { load(); }

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml) : source_(std::move(xml)) { load(); }

void QVXMLStreamWriter::load() {
    // The callback runs only after a full pass without refusal, so on an empty result source_
    // still holds the text.
    image_ = streamPackedImage(source_.view(), [this] { source_.release(); });
    if (image_) return;
    text_ = source_.take();
    document_ = std::make_unique<XmlDocument>(text_);
}

void QVXMLStreamWriter::save(const std::string& path) const {
    if (image_) return writePackedFile(path, *image_);
    writePackedFile(path, packedImage());
}

std::string QVXMLStreamWriter::packedImage() const {
    if (image_) return *image_;
    return RecordBuilder<XmlDocumentView>::packedImage(document_->root());
}

}  // namespace QVPack
