// The unpacking converter of the streaming engine: decodes the packed file
// once and writes its XML text directly, with no tree between. The same
// bytes and messages as the tree engine (QVXMLReader), in a fraction of
// the time and memory.
#pragma once

#include <string>

#include "reader/QVXMLReader.hpp"
#include "reader/XmlTextSink.hpp"

namespace QVPack {

class QVXMLStreamReader {
public:
    // Reads and decodes the whole packed file into XML text in memory;
    // throws as QVXMLReader does.
    explicit QVXMLStreamReader(const std::string& path);
    explicit QVXMLStreamReader(PackedImage image);
    QVXMLStreamReader(const QVXMLStreamReader&) = delete;
    QVXMLStreamReader& operator=(const QVXMLStreamReader&) = delete;

    // Writes the XML text to `path`; throws as QVXMLReader::save does.
    void save(const std::string& path) const;
    // The XML text.
    std::string text() const { return xml_.joined(); }

private:
    void load(const std::string& image);

    TextChunks xml_;
};

}  // namespace QVPack
