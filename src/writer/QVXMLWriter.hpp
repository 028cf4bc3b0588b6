// The packing converter of the tree engine: parses XML text into a
// property tree with the XML library's reader and writes that tree as a
// packed file. It is the reference that the streaming engine
// (QVXMLStreamWriter) matches.
#pragma once

#ifdef QVPACK_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "format/Inputs.hpp"

namespace QVPack {

class QVXMLWriter {
public:
    // Parses the XML file; throws std::runtime_error ("XML parsing error",
    // "XML file must contain only 1 root level node", or the nesting limit).
    explicit QVXMLWriter(const std::string& path);
    explicit QVXMLWriter(XmlText xml);
    QVXMLWriter(const QVXMLWriter&) = delete;
    QVXMLWriter& operator=(const QVXMLWriter&) = delete;

    // Builds the whole packed file in memory, then writes it to `path`;
    // throws "Can't open the file", or "Can't write the file" and the reason.
    void save(const std::string& path) const;
    // The bytes of the packed file; throws for a tree the format cannot hold.
    std::string packedImage() const;

private:
    void load(std::string text);

    boost::property_tree::ptree tree_;
};

}  // namespace QVPack
