#include "reader/QVXMLStreamReader.hpp"

#include <fstream>

#include <boost/property_tree/detail/xml_parser_error.hpp>

#include "format/FilePath.hpp"
#include "reader/PackedDecoder.hpp"

namespace QVPack {

QVXMLStreamReader::QVXMLStreamReader(const std::string& path) { load(readPackedFile(path)); }

QVXMLStreamReader::QVXMLStreamReader(PackedImage image) { load(image.bytes); }

void QVXMLStreamReader::load(const std::string& image) {
    PackedDecoder decoder(image);
    XmlTextSink sink(xml_, decoder.usableNames());
    decoder.decodeRoot(sink);
}

void QVXMLStreamReader::save(const std::string& path) const {
    using boost::property_tree::xml_parser::xml_parser_error;
    std::ofstream out(filePath(path));
    if (!out.is_open()) throw xml_parser_error("cannot open file", path, 0);
    for (const std::string& chunk : xml_.chunks()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.close();
    if (out.fail()) throw xml_parser_error("write error", path, 0);
}

}  // namespace QVPack
