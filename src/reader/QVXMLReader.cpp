#include "reader/QVXMLReader.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <boost/property_tree/xml_parser.hpp>

#include "format/Base64.hpp"
#include "format/ByteOrder.hpp"
#include "format/Classify.hpp"
#include "format/FileBytes.hpp"
#include "format/FilePath.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/ValueText.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

constexpr char kEncryptedText[] = "TYPE_ENCRYPTED_BLOB is (yet) unsupported!";
constexpr char kEncryptedNotice[] = "unsupported section TYPE_ENCRYPTED_BLOB!";
constexpr std::uint32_t kMatrixPayloadSize = 48;
constexpr std::uint32_t kMatrixRowSize = 12;
constexpr const char* kRowNames[] = {"row0", "row1", "row2", "row3"};
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string offsetText(std::size_t offset) { return std::to_string(offset); }

std::string byteCount(std::size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string readPackedFile(const std::string& path) {
    std::optional<std::string> bytes = readFileBytes(path);
    if (!bytes) throw std::runtime_error("File not found");
    return std::move(*bytes);
}

const boost::property_tree::xml_writer_settings<std::string>& writerSettings() {
    static const boost::property_tree::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    return settings;
}

void appendChild(ptree& node, const char* key, std::string text) {
    node.push_back(ptree::value_type(key, ptree(std::move(text))));
}

}  // namespace

QVXMLReader::QVXMLReader(const std::string& path) : input_(readPackedFile(path)) { load(); }

QVXMLReader::QVXMLReader(PackedImage image) : input_(std::move(image.bytes)) { load(); }

void QVXMLReader::load() {
    readHeader();
    readStringTable();
    ptree& root = tree_.push_back(ptree::value_type("root", ptree()))->second;
    readNode(root, 0, Role::Element);
    // Only the tree is needed from here on.
    std::vector<Name>().swap(names_);
    std::vector<std::unique_ptr<ptree::value_type>>().swap(prototypes_);
    input_ = {};
}

void QVXMLReader::readHeader() {
    if (input_.size() < sizeof kMagic || loadLittleEndian<std::uint32_t>(input_.data()) != kMagic) {
        throw std::runtime_error("Wrong header magic");
    }
    pos_ = sizeof kMagic;
    if (readField<std::uint8_t>("the version byte") != kVersion) {
        throw std::runtime_error("Unsupported file version");
    }
}

void QVXMLReader::readStringTable() {
    // Child records refer to names by 16-bit indexes, so only the first
    // 65,536 names can be used; the others are only counted.
    for (;;) {
        const std::size_t at = pos_;
        const std::string_view name = readName();
        if (name.empty()) break;
        if (names_.size() <= kMaxNameIndex) names_.push_back({at, static_cast<std::uint8_t>(name.size())});
        ++nameCount_;
    }
    prototypes_.resize(names_.size());
}

std::string_view QVXMLReader::readName() {
    const std::size_t start = pos_;
    const std::size_t window = std::min(input_.size() - start, kMaxNameLength + 1);
    const std::size_t length = std::string_view(input_.data() + start, window).find('\0');
    if (length == std::string_view::npos) {
        if (window > kMaxNameLength) {
            throw std::runtime_error("The name at offset " + offsetText(start) + " is longer than " +
                                     std::to_string(kMaxNameLength) + " bytes");
        }
        throw std::runtime_error("Truncated file: the string table entry at offset " + offsetText(start) +
                                 " has no terminator");
    }
    pos_ = start + length + 1;
    return std::string_view(input_.data() + start, length);
}

void QVXMLReader::requireBytes(std::size_t count, const char* field) const {
    if (input_.size() - pos_ < count) {
        throw std::runtime_error("Truncated file: " + std::string(field) + " at offset " + offsetText(pos_) +
                                 " needs " + byteCount(count) + ", but the file ends at offset " +
                                 offsetText(input_.size()));
    }
}

template <class T>
T QVXMLReader::readField(const char* field) {
    requireBytes(sizeof(T), field);
    const T value = loadLittleEndian<T>(input_.data() + pos_);
    pos_ += sizeof(T);
    return value;
}

std::string_view QVXMLReader::readBytes(std::size_t count, const char* field) {
    requireBytes(count, field);
    const std::string_view bytes(input_.data() + pos_, count);
    pos_ += count;
    return bytes;
}

void QVXMLReader::readNode(ptree& node, unsigned depth, Role role) {
    const std::size_t recordStart = pos_;
    const auto childCount = readField<std::uint16_t>("a child count");
    const auto ownDescriptor = readField<std::uint32_t>("an own descriptor");
    const std::size_t recordsAt = pos_;
    readBytes(std::size_t{childCount} * kChildRecordSize, "the child record area");
    if (role == Role::Attributes) checkAttributesRecord(recordStart, childCount, ownDescriptor);

    decodeValue(ownDescriptor, node, 0, depth, role);
    // Children of a nested record that stands for the own value come first.
    const bool childrenBefore = descriptorType(ownDescriptor) == TYPE_SECTION && !node.empty();
    const Role childRole = role == Role::Attributes ? Role::Attribute : Role::Element;
    std::uint32_t end = descriptorEnd(ownDescriptor);
    for (std::size_t i = 0; i < childCount; ++i) {
        const std::size_t recordOffset = recordsAt + i * kChildRecordSize;
        const auto nameIndex = loadLittleEndian<std::uint16_t>(input_.data() + recordOffset);
        const auto descriptor = loadLittleEndian<std::uint32_t>(input_.data() + recordOffset + 2);
        Name& name = nameAt(nameIndex, recordOffset);
        const Role kind = childRole == Role::Element && nameText(name) == kAttributesKey ? Role::Attributes : childRole;
        checkName(name, kind);
        checkChildRecord(kind, descriptor, i == 0 && !childrenBefore, recordOffset);
        ptree& child = node.push_back(childPrototype(nameIndex))->second;
        decodeValue(descriptor, child, end, depth, kind);
        if (kind == Role::Attribute && !child.empty()) {
            throw std::runtime_error("The attribute " + quotedName(nameText(name)) + " at offset " +
                                     offsetText(recordOffset) + " needs the " + child.front().second.data() +
                                     " mark to come back as it was, and only an element can carry a mark");
        }
        end = descriptorEnd(descriptor);
    }
}

// The attributes of an element stand in its start tag: names and texts.
void QVXMLReader::checkAttributesRecord(std::size_t recordStart, std::uint16_t childCount,
                                        std::uint32_t ownDescriptor) const {
    if (ownDescriptor != makeDescriptor(TYPE_STRING, 0)) {
        throw std::runtime_error("The attributes at offset " + offsetText(recordStart) +
                                 " have a value of their own, which the XML form cannot keep");
    }
    if (childCount == 0) {
        throw std::runtime_error("The attributes at offset " + offsetText(recordStart) +
                                 " hold no attribute, which the XML form cannot keep");
    }
}

QVXMLReader::Name& QVXMLReader::nameAt(std::uint16_t index, std::size_t recordOffset) {
    if (index >= names_.size()) {
        throw std::runtime_error("The child record at offset " + offsetText(recordOffset) + " refers to name " +
                                 std::to_string(index) + ", but the string table holds " +
                                 std::to_string(nameCount_) + " names");
    }
    return names_[index];
}

std::string_view QVXMLReader::nameText(const Name& name) const {
    return std::string_view(input_.data() + name.offset, name.length);
}

// A name must come back from the XML text as the same name in the same
// place, or the packed file would read back as another tree.
void QVXMLReader::checkName(Name& name, Role role) {
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(role));
    if ((name.checkedRoles & bit) != 0 || role == Role::Attributes) return;
    const std::string_view text = nameText(name);
    const bool element = role == Role::Element;
    if (const auto fault = element ? elementNameFault(text) : attributeNameFault(text)) {
        throw std::runtime_error("The name " + quotedName(text) + " at offset " + offsetText(name.offset) +
                                 " cannot be an XML " + (element ? "element" : "attribute") + " name: " + *fault);
    }
    name.checkedRoles |= bit;
}

void QVXMLReader::checkChildRecord(Role role, std::uint32_t descriptor, bool first, std::size_t recordOffset) {
    const bool section = descriptorType(descriptor) == TYPE_SECTION;
    if (role == Role::Attribute && section) {
        throw std::runtime_error("The attribute at offset " + offsetText(recordOffset) +
                                 " is a section, but an attribute holds only text");
    }
    if (role == Role::Attributes && !(section && first)) {
        throw std::runtime_error("The child record at offset " + offsetText(recordOffset) + " names " +
                                 std::string(kAttributesKey) + ", the attributes of its element, but " +
                                 (section ? "does not come first among its children" : "is not a section"));
    }
}

// The first child of each name is made when a record first uses the name;
// every later one is a copy of it.
const ptree::value_type& QVXMLReader::childPrototype(std::uint16_t index) {
    std::unique_ptr<ptree::value_type>& prototype = prototypes_[index];
    if (!prototype) prototype = std::make_unique<ptree::value_type>(std::string(nameText(names_[index])), ptree());
    return *prototype;
}

void QVXMLReader::decodeValue(std::uint32_t descriptor, ptree& node, std::uint32_t start, unsigned depth, Role role) {
    const int type = descriptorType(descriptor);
    if (type > kLastSectionType) throw std::runtime_error("Unsupported section type!");
    const std::uint32_t end = descriptorEnd(descriptor);
    if (end < start) {
        throw std::runtime_error("The payload at offset " + offsetText(pos_) + " has end offset " +
                                 std::to_string(end) + ", below its start " + std::to_string(start));
    }
    const std::uint32_t length = end - start;
    switch (type) {
        case TYPE_SECTION:
            decodeSection(node, length, depth, role);
            break;
        case TYPE_STRING:
            decodeString(node, length);
            break;
        case TYPE_INT:
            decodeInteger(node, length);
            break;
        case TYPE_FLOAT:
            decodeFloat(node, length, role);
            break;
        case TYPE_BOOL:
            readBytes(length, "a boolean payload");
            node.data() = length != 0 ? "true" : "false";
            break;
        case TYPE_BLOB:
            decodeBlob(node, length);
            break;
        default:  // TYPE_ENCRYPTED_BLOB
            readBytes(length, "an encrypted payload");
            node.data() = kEncryptedText;
            std::cerr << kEncryptedNotice << std::endl;
            break;
    }
}

void QVXMLReader::decodeSection(ptree& node, std::uint32_t length, unsigned depth, Role role) {
    if (depth >= kMaxNestingDepth) {
        throw std::runtime_error("The section at offset " + offsetText(pos_) + " is nested deeper than " +
                                 std::to_string(kMaxNestingDepth) + " levels, the limit");
    }
    const std::size_t start = pos_;
    readNode(node, depth + 1, role);
    // The payload of the next value starts at this section's end offset, so
    // a record that ends elsewhere would shift every value after it.
    if (pos_ - start != length) {
        throw std::runtime_error("The section at offset " + offsetText(start) + " takes " + byteCount(pos_ - start) +
                                 ", but its data descriptor gives " + byteCount(length));
    }
}

void QVXMLReader::decodeString(ptree& node, std::uint32_t length) {
    std::string text(readBytes(length, "a string payload"));
    if (const char* mark = markFor(TYPE_STRING, text, text)) appendChild(node, kCommentKey, mark);
    node.data() = std::move(text);
}

void QVXMLReader::decodeBlob(ptree& node, std::uint32_t length) {
    const std::string_view payload = readBytes(length, "a blob payload");
    std::string text = encodeBase64(payload);
    if (const char* mark = markFor(TYPE_BLOB, text, payload)) appendChild(node, kCommentKey, mark);
    node.data() = std::move(text);
}

void QVXMLReader::decodeInteger(ptree& node, std::uint32_t length) {
    if (length != 0 && length != 1 && length != 2 && length != 4 && length != 8) {
        throw std::runtime_error("Unsupported int size!");
    }
    const std::string_view bytes = readBytes(length, "an integer payload");
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        bits |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    // Sign-extend from the payload's width.
    if (length != 0 && length != 8 && (bits >> (8 * length - 1)) != 0) bits |= ~std::uint64_t{0} << (8 * length);
    node.data() = integerText(static_cast<std::int64_t>(bits));
}

void QVXMLReader::decodeFloat(ptree& node, std::uint32_t length, Role role) {
    if (length % 4 != 0) {
        throw std::runtime_error("The float payload at offset " + offsetText(pos_) + " is " + byteCount(length) +
                                 " long, not a multiple of 4");
    }
    const std::string_view payload = readBytes(length, "a float payload");
    // An attribute's text holds all twelve numbers of a matrix.
    if (length != kMatrixPayloadSize || role == Role::Attribute) {
        std::string text = floatListText(payload);
        if (const char* mark = markFor(TYPE_FLOAT, text, payload)) appendChild(node, kCommentKey, mark);
        node.data() = std::move(text);
        return;
    }
    for (std::size_t row = 0; row < 4; ++row) {
        appendChild(node, kRowNames[row], floatListText(payload.substr(row * kMatrixRowSize, kMatrixRowSize)));
    }
}

void QVXMLReader::write(std::ostream& out) const { boost::property_tree::write_xml(out, tree_, writerSettings()); }

void QVXMLReader::save(const std::string& path) const {
    using boost::property_tree::xml_parser_error;
    // The XML writer emits many small pieces; a large buffer keeps them
    // from becoming many small writes.
    const std::unique_ptr<char[]> buffer(new char[kWriteBuffer]);
    std::ofstream out;
    out.rdbuf()->pubsetbuf(buffer.get(), static_cast<std::streamsize>(kWriteBuffer));
    out.open(filePath(path));
    if (!out.is_open()) throw xml_parser_error("cannot open file", path, 0);
    try {
        write(out);
    } catch (const xml_parser_error&) {
        throw xml_parser_error("write error", path, 0);
    }
    out.close();
    if (out.fail()) throw xml_parser_error("write error", path, 0);
}

}  // namespace QVPack
