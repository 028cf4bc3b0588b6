// The unpacking converter: loads a packed file into a property tree and
// writes that tree as XML text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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
    // What a node record stands for in the XML form.
    enum class Role {
        Element,     // an element: its value, attributes and children
        Attributes,  // the "<xmlattr>" section holding an element's attributes
        Attribute,   // one attribute: a value that is only text
    };
    // A name of the string table, in the file.
    struct Name {
        std::size_t offset;
        std::uint8_t length;
        std::uint8_t checkedRoles = 0;  // bits of the roles it was found fit for
    };

    void load();
    void readHeader();
    void readStringTable();
    std::string_view readName();
    void readNode(boost::property_tree::ptree& node, unsigned depth, Role role);
    void checkAttributesRecord(std::size_t recordStart, std::uint16_t childCount, std::uint32_t ownDescriptor) const;
    Name& nameAt(std::uint16_t index, std::size_t recordOffset);
    std::string_view nameText(const Name& name) const;
    void checkName(Name& name, Role role);
    static void checkChildRecord(Role role, std::uint32_t descriptor, bool first, std::size_t recordOffset);
    const boost::property_tree::ptree::value_type& childPrototype(std::uint16_t index);
    void decodeValue(std::uint32_t descriptor, boost::property_tree::ptree& node, std::uint32_t start,
                     unsigned depth, Role role);
    void decodeSection(boost::property_tree::ptree& node, std::uint32_t length, unsigned depth, Role role);
    void decodeString(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeBlob(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeInteger(boost::property_tree::ptree& node, std::uint32_t length);
    void decodeFloat(boost::property_tree::ptree& node, std::uint32_t length, Role role);
    std::string_view readBytes(std::size_t count, const char* field);
    template <class T>
    T readField(const char* field);
    void requireBytes(std::size_t count, const char* field) const;

    // The whole file while it is decoded; released once the tree is built.
    std::string input_;
    std::size_t pos_ = 0;
    // The names a child record can refer to (the first 65,536 of the
    // table), the number of names in the table, and for each name used so
    // far an empty child of that name to copy into the tree.
    std::vector<Name> names_;
    std::size_t nameCount_ = 0;
    std::vector<std::unique_ptr<boost::property_tree::ptree::value_type>> prototypes_;
    boost::property_tree::ptree tree_;
};

}  // namespace QVPack
