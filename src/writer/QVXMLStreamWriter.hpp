// The packing converter of the streaming engine: parses the XML text in
// place with the XML library's own parser, as its read_xml does, and
// builds the packed records straight from the parser's nodes, with no
// property tree between. The same bytes and messages as the tree engine
// (QVXMLWriter), in a fraction of the time and memory.
#pragma once

#include <memory>
#include <string>

#include "format/Inputs.hpp"
#include "writer/XmlNodeView.hpp"

namespace QVPack {

class QVXMLStreamWriter {
public:
    // Parses the XML file; throws std::runtime_error ("XML parsing error",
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
    void load();

    // The text, which the parser's nodes point into, and the parsed document.
    std::string text_;
    std::unique_ptr<rapidxml::xml_document<char>> document_;
    XmlNodeView root_;
};

}  // namespace QVPack
