#include "writer/QVXMLStreamWriter.hpp"

#include "format/Files.hpp"
#include "writer/RecordBuilder.hpp"

namespace QVPack {

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path)
    : text_(readXmlFile(path)), document_(std::make_unique<XmlDocument>(text_)) {}

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml)
    : text_(std::move(xml.text)), document_(std::make_unique<XmlDocument>(text_)) {}

void QVXMLStreamWriter::save(const std::string& path) const { writePackedFile(path, packedImage()); }

std::string QVXMLStreamWriter::packedImage() const {
    return RecordBuilder<XmlDocumentView>::packedImage(document_->root());
}

}  // namespace QVPack
