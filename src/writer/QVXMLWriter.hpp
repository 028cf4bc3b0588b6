// The packing converter: parses XML text into a property tree and writes
// that tree as a packed file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace QVPack {

// An XML document that is already in memory.
struct XmlText {
    std::string text;
};

class QVXMLWriter {
public:
    // Parses the XML file; throws std::runtime_error ("XML parsing error",
    // "XML file must contain only 1 root level node", or the nesting limit).
    explicit QVXMLWriter(const std::string& path);
    explicit QVXMLWriter(XmlText xml);
    QVXMLWriter(const QVXMLWriter&) = delete;
    QVXMLWriter& operator=(const QVXMLWriter&) = delete;

    // Builds the whole packed file in memory, then writes it to `path`.
    void save(const std::string& path);
    // The bytes of the packed file; throws for a tree the format cannot hold.
    std::string packedImage();

private:
    struct NodeShape;

    void load(std::string text);
    void buildStringTable();
    std::uint16_t indexOfName(std::string_view name) const;
    void serializeNode(std::string_view name, const boost::property_tree::ptree& node, const NodeShape& shape,
                       unsigned depth, std::string& out) const;
    int encodeNodeValue(std::string_view name, const boost::property_tree::ptree& node, const NodeShape& shape,
                        bool ownValue, unsigned depth, std::string& out) const;

    // Views of the tree's keys, sorted; rebuilt by every packedImage().
    std::vector<std::string_view> stringTable_;
    boost::property_tree::ptree tree_;
};

}  // namespace QVPack
