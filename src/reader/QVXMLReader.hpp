// The unpacking converter: loads a packed file into a property tree and
// writes that tree as XML text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace QVPack {

// The bytes of a packed file that is already in memory.
struct PackedImage {
    std::string bytes;
};

class QVXMLReader {
public:
    // Reads and decodes the whole packed file; throws std::runtime_error
    // ("File not found", "Wrong header magic", ...) when it cannot.
    explicit QVXMLReader(const std::string& path);
    explicit QVXMLReader(PackedImage image);
    QVXMLReader(const QVXMLReader&) = delete;
    QVXMLReader& operator=(const QVXMLReader&) = delete;

    // Writes the tree as XML text to `path`; throws xml_parser_error with
    // "cannot open file" or "write error" after the path.
    void save(const std::string& path) const;
    // Writes the tree as XML text to `out`, which the caller checks.
    void write(std::ostream& out) const;

private:
    void load();
    void readHeader();
    void readStringTable();
    std::string_view readName();
    void readNode(boost::property_tree::ptree& node, unsigned depth);
    void decodeValue(std::uint32_t descriptor, boost::property_tree::ptree& node, std::uint32_t start,
                     unsigned depth);
    void decodeSection(boost::property_tree::ptree& node, std::uint32_t length, unsigned depth);
    void decodeString(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeBlob(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeInteger(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeFloat(boost::property_tree::ptree& node, std::uint32_t length);
    std::string_view readBytes(std::size_t count, const char* field);
    template <class T>
    T readField(const char* field);
    void requireBytes(std::size_t count, const char* field) const;

    // The whole file while it is decoded; released once the tree is built.
    std::string input_;
    std::size_t pos_ = 0;
    // The string table, each name with an empty child to copy into the tree.
    std::vector<boost::property_tree::ptree::value_type> names_;
    boost::property_tree::ptree tree_;
};

}  // namespace QVPack
