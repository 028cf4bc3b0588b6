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
    readNode(root, 0);
    // Only the tree is needed from here on.
    std::vector<ptree::value_type>().swap(names_);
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
    for (std::string_view name = readName(); !name.empty(); name = readName()) {
        names_.emplace_back(std::string(name), ptree());
    }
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

void QVXMLReader::readNode(ptree& node, unsigned depth) {
    const auto childCount = readField<std::uint16_t>("a child count");
    const auto ownDescriptor = readField<std::uint32_t>("an own descriptor");
    const std::size_t recordsAt = pos_;
    readBytes(std::size_t{childCount} * kChildRecordSize, "the child record area");

    decodeValue(ownDescriptor, node, 0, depth);
    std::uint32_t end = descriptorEnd(ownDescriptor);
    for (std::size_t i = 0; i < childCount; ++i) {
        const char* record = input_.data() + recordsAt + i * kChildRecordSize;
        const auto nameIndex = loadLittleEndian<std::uint16_t>(record);
        const auto descriptor = loadLittleEndian<std::uint32_t>(record + 2);
        if (nameIndex >= names_.size()) {
            throw std::runtime_error("The child record at offset " + offsetText(recordsAt + i * kChildRecordSize) +
                                     " refers to name " + std::to_string(nameIndex) + ", but the string table holds " +
                                     std::to_string(names_.size()) + " names");
        }
        // push_back keeps the whole name as one key, "." included; it copies
        // the empty child made for the name once.
        ptree& child = node.push_back(names_[nameIndex])->second;
        decodeValue(descriptor, child, end, depth);
        end = descriptorEnd(descriptor);
    }
}

void QVXMLReader::decodeValue(std::uint32_t descriptor, ptree& node, std::uint32_t start, unsigned depth) {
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
            decodeSection(node, length, depth);
            break;
        case TYPE_STRING:
            decodeString(node, length);
            break;
        case TYPE_INT:
            decodeInteger(node, length);
            break;
        case TYPE_FLOAT:
            decodeFloat(node, length);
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

void QVXMLReader::decodeSection(ptree& node, std::uint32_t length, unsigned depth) {
    if (depth >= kMaxNestingDepth) {
        throw std::runtime_error("The section at offset " + offsetText(pos_) + " is nested deeper than " +
                                 std::to_string(kMaxNestingDepth) + " levels, the limit");
    }
    const std::size_t start = pos_;
    readNode(node, depth + 1);
    // The payload of the next value starts at this section's end offset, so
    // a record that ends elsewhere would shift every value after it.
    if (pos_ - start != length) {
        throw std::runtime_error("The section at offset " + offsetText(start) + " takes " + byteCount(pos_ - start) +
                                 ", but its data descriptor gives " + byteCount(length));
    }
}

void QVXMLReader::decodeString(ptree& node, std::uint32_t length) {
    std::string text(readBytes(length, "a string payload"));
    if (classifyTextType(text) != TYPE_STRING) appendChild(node, kCommentKey, kStringMarker);
    node.data() = std::move(text);
}

void QVXMLReader::decodeBlob(ptree& node, std::uint32_t length) {
    std::string text = encodeBase64(readBytes(length, "a blob payload"));
    if (classifyTextType(text) != TYPE_BLOB) appendChild(node, kCommentKey, kBlobMarker);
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

void QVXMLReader::decodeFloat(ptree& node, std::uint32_t length) {
    if (length % 4 != 0) {
        throw std::runtime_error("The float payload at offset " + offsetText(pos_) + " is " + byteCount(length) +
                                 " long, not a multiple of 4");
    }
    const std::string_view payload = readBytes(length, "a float payload");
    if (length != kMatrixPayloadSize) {
        // An empty list, an infinity or a NaN would read back as a string or
        // as fewer numbers; matrix rows need no mark, as they are always read
        // as numbers.
        if (payload.empty() || !holdsOnlyFiniteFloats(payload)) appendChild(node, kCommentKey, kFloatMarker);
        node.data() = floatListText(payload);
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
