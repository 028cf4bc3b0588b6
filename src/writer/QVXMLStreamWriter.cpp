#include "writer/QVXMLStreamWriter.hpp"

#include "format/Files.hpp"
#include "writer/RecordBuilder.hpp"
#include "writer/StreamRecordBuilder.hpp"

namespace QVPack {

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path) : text_(readXmlFile(path)) { load(); }

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml) : text_(std::move(xml.text)) { load(); }

void QVXMLStreamWriter::load() {
    image_ = streamPackedImage(text_);
    if (!image_) document_ = std::make_unique<XmlDocument>(text_);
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
