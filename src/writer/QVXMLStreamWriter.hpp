// The packing converter of the streaming engine: reads the XML text in
// place with its own reader (writer/XmlEventReader), which reads as the
// XML library's parser does, into a compact document, and builds the
// packed records from it, with no property tree between. The same bytes
// and messages as the tree engine (QVXMLWriter), in a fraction of the time
// and memory, and on any stack: nothing recurses.
#pragma once

#include <memory>
#include <string>

#include "format/Inputs.hpp"
#include "writer/XmlDocument.hpp"

namespace QVPack {

class QVXMLStreamWriter {
public:
    // Reads the XML file; throws std::runtime_error ("XML parsing error",
    // "XML file must contain only 1 root level node", or the nesting
    // limit), as QVXMLWriter does.
    explicit QVXMLStreamWriter(const std::string& path);
    explicit QVXMLStreamWriter(XmlText xml);
    QVXMLStreamWriter(const QVXMLStreamWriter&) = delete;
    QVXMLStreamWriter& operator=(const QVXMLStreamWriter&) = delete;

    // Builds the whole packed file in memory, then writes it to `path`;
    // throws "Can't open the file", or "Can't write the file" and the reason.
    void save(const std::string& path) const;
    // The bytes of the packed file; throws for a document the format cannot hold.
    std::string packedImage() const;

private:
    // The text, which the document points into, and the document.
    std::string text_;
    std::unique_ptr<XmlDocument> document_;
};

}  // namespace QVPack
