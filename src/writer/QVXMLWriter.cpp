#include "writer/QVXMLWriter.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <unordered_set>

#include <boost/property_tree/xml_parser.hpp>

#include "format/Base64.hpp"
#include "format/ByteOrder.hpp"
#include "format/Classify.hpp"
#include "format/FileBytes.hpp"
#include "format/FilePath.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/Values.hpp"
#include "format/XmlNames.hpp"
#include "writer/XmlNesting.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

// The root element, sections down to the deepest allowed, a leaf value in
// the deepest section and the rows of a matrix in that leaf.
constexpr unsigned kMaxXmlDepth = kMaxNestingDepth + 3;

constexpr std::array<std::string_view, 4> kRowNames = {"row0", "row1", "row2", "row3"};
// Names that are never written as child records, so never enter the table.
constexpr std::array<std::string_view, 5> kExcludedNames = {kCommentKey, "row0", "row1", "row2", "row3"};
using Rows = std::array<const ptree*, 4>;


// The XML reader takes a stream; this one reads the text in place.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

std::string readXmlFile(const std::string& path) {
    std::optional<std::string> text = readFileBytes(path);
    if (!text) throw std::runtime_error("XML parsing error");
    return std::move(*text);
}

bool isComment(const ptree::value_type& child) { return child.first == kCommentKey; }
bool isAttributes(const ptree::value_type& child) { return child.first == kAttributesKey; }

// The four rows of a float matrix: exactly four children named row0 to
// row3 in any order, or, for a node whose own value is a matrix and that
// has further children, row0 to row3 in order as its first children other
// than comments and attributes (the form the unpacker writes for it, which
// the XML reader reads with the attributes first).
std::optional<Rows> matrixRows(const ptree& node) {
    Rows rows{};
    if (node.size() == 4) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto found = node.find(std::string(kRowNames[r]));
            if (found == node.not_found()) return std::nullopt;
            rows[r] = &found->second;
        }
        return rows;
    }
    std::size_t r = 0;
    for (auto it = node.begin(); it != node.end() && r < rows.size(); ++it) {
        if (isComment(*it) || isAttributes(*it)) continue;
        if (it->first != kRowNames[r]) return std::nullopt;
        rows[r++] = &it->second;
    }
    if (r < rows.size()) return std::nullopt;
    return rows;
}

}  // namespace

// What a node holds besides its text: the rows of a float matrix, and how
// many children it writes as child records (all but comments and rows).
struct QVXMLWriter::NodeShape {
    std::optional<Rows> rows;
    std::size_t childRecords = 0;

    // The attributes of an element are never a matrix: their children are
    // the attributes, whatever their names.
    NodeShape(std::string_view name, const ptree& node) {
        if (node.empty()) return;
        if (name != kAttributesKey) rows = matrixRows(node);
        childRecords = static_cast<std::size_t>(std::count_if(
            node.begin(), node.end(), [&](const ptree::value_type& child) { return isChildRecord(child); }));
    }

    bool isChildRecord(const ptree::value_type& child) const {
        return !isComment(child) && !(rows && std::find(rows->begin(), rows->end(), &child.second) != rows->end());
    }
};

namespace {

std::string rowPayload(std::string_view name, std::size_t row, const ptree& node) {
    if (std::any_of(node.begin(), node.end(), [](const ptree::value_type& child) { return !isComment(child); })) {
        throw std::runtime_error("The matrix row " + std::string(kRowNames[row]) + " of " + quotedName(name) +
                                 " holds elements, which a float value cannot");
    }
    if (auto numbers = readNumberList(node.data())) return std::move(*numbers);
    PackedValue value = classifyText(node.data());
    if (value.type != TYPE_FLOAT) {
        throw std::runtime_error("The matrix row " + std::string(kRowNames[row]) + " of " + quotedName(name) +
                                 " does not hold a list of numbers");
    }
    return std::move(value.data);
}

void appendMatrix(std::string_view name, const ptree& node, const Rows& rows, std::string& out) {
    if (!node.data().empty()) {
        throw std::runtime_error("The float matrix " + quotedName(name) + " has a text of its own beside its rows");
    }
    for (std::size_t r = 0; r < rows.size(); ++r) out += rowPayload(name, r, *rows[r]);
}

const std::string* firstComment(const ptree& node) {
    const auto found = std::find_if(node.begin(), node.end(), isComment);
    return found == node.end() ? nullptr : &found->second.data();
}

// A value without children of its own: the text, taken as the marker says
// or, without one, as the text rule reads it.
PackedValue leafValue(std::string_view name, const ptree& node) {
    const std::string* marker = firstComment(node);
    const std::string& text = node.data();
    if (!marker) return classifyText(text);
    if (*marker == kStringMarker) return {TYPE_STRING, text};
    if (*marker == kBlobMarker) {
        if (auto bytes = decodeCanonicalBase64(text)) return {TYPE_BLOB, std::move(*bytes)};
        throw std::runtime_error("The element " + quotedName(name) + " is marked " + kBlobMarker +
                                 " but does not hold canonical base64 text");
    }
    if (*marker == kFloatMarker) {
        if (auto numbers = readNumberList(text)) return {TYPE_FLOAT, std::move(*numbers)};
        throw std::runtime_error("The element " + quotedName(name) + " is marked " + kFloatMarker +
                                 " but does not hold a list of numbers");
    }
    return classifyText(text);
}

// An attribute holds only text, so its value must come back from the text
// alone, without a mark.
void requireAttributeText(const ptree::value_type& attribute, int type, std::string_view payload) {
    if (const char* mark = markFor(type, attribute.second.data(), payload)) {
        throw std::runtime_error("The attribute " + quotedName(attribute.first) + " needs the " + mark +
                                 " mark to come back as it was, and only an element can carry a mark");
    }
}

void storeDescriptor(std::string& out, std::size_t at, int type, std::uint32_t end) {
    const std::uint32_t descriptor = makeDescriptor(type, end);
    for (std::size_t i = 0; i < kDescriptorSize; ++i) out[at + i] = static_cast<char>(descriptor >> (8 * i));
}

void storeUint16(std::string& out, std::size_t at, std::size_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// The end offset of everything appended since `payloadStart`.
std::uint32_t payloadEnd(std::string_view name, const std::string& out, std::size_t payloadStart) {
    const std::size_t end = out.size() - payloadStart;
    if (end > kMaxPayloadArea) {
        throw std::runtime_error("The values in " + quotedName(name) + " take more than " +
                                 std::to_string(kMaxPayloadArea) + " bytes, the most one section can address");
    }
    return static_cast<std::uint32_t>(end);
}

}  // namespace

QVXMLWriter::QVXMLWriter(const std::string& path) { load(readXmlFile(path)); }

QVXMLWriter::QVXMLWriter(XmlText xml) { load(std::move(xml.text)); }

void QVXMLWriter::load(std::string text) {
    // The XML reader recurses once per level: bound the depth before it runs.
    checkXmlNesting(text, kMaxXmlDepth);
    ptree parsed;
    try {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        boost::property_tree::read_xml(in, parsed, boost::property_tree::xml_parser::trim_whitespace);
    } catch (...) {
        throw std::runtime_error("XML parsing error");
    }
    if (parsed.size() != 1) throw std::runtime_error("XML file must contain only 1 root level node");
    tree_.swap(parsed.front().second);
}

void QVXMLWriter::save(const std::string& path) {
    const std::string image = packedImage();
    std::ofstream out(filePath(path), std::ios::binary);
    if (!out.is_open()) throw std::runtime_error("Can't open the file");
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    out.close();
    if (out.fail()) throw std::runtime_error("Can't write the file");
}

std::string QVXMLWriter::packedImage() {
    buildStringTable();
    std::string image;
    appendLittleEndian(image, kMagic);
    image.push_back(static_cast<char>(kVersion));
    for (const std::string_view name : stringTable_) {
        image += name;
        image.push_back('\0');
    }
    image.push_back('\0');
    serializeNode("root", tree_, NodeShape("root", tree_), 0, image);
    return image;
}

void QVXMLWriter::buildStringTable() {
    // Every key of the tree once (a pre-order walk with an explicit stack),
    // then sorted: far fewer distinct names than nodes.
    std::unordered_set<std::string_view> names;
    std::vector<std::pair<ptree::const_iterator, ptree::const_iterator>> stack{{tree_.begin(), tree_.end()}};
    while (!stack.empty()) {
        auto& [next, end] = stack.back();
        if (next == end) {
            stack.pop_back();
            continue;
        }
        const ptree::value_type& child = *next++;
        names.insert(child.first);
        if (!child.second.empty()) stack.emplace_back(child.second.begin(), child.second.end());
    }
    for (const std::string_view excluded : kExcludedNames) names.erase(excluded);
    stringTable_.assign(names.begin(), names.end());
    std::sort(stringTable_.begin(), stringTable_.end());
    for (const std::string_view name : stringTable_) {
        if (name.size() > kMaxNameLength) {
            throw std::runtime_error("The name " + quotedName(name) + " is longer than " + std::to_string(kMaxNameLength) +
                                     " bytes, the most a packed file can hold");
        }
    }
}

std::uint16_t QVXMLWriter::indexOfName(std::string_view name) const {
    const auto found = std::lower_bound(stringTable_.begin(), stringTable_.end(), name);
    if (found == stringTable_.end() || *found != name) throw std::runtime_error("String key not found!");
    const auto index = static_cast<std::size_t>(found - stringTable_.begin());
    if (index > kMaxNameIndex) throw std::runtime_error("String table overflow!");
    return static_cast<std::uint16_t>(index);
}

// Appends the node record: the header and child records are reserved
// first and filled in as each payload is appended behind them, so every
// record is written once, in place.
void QVXMLWriter::serializeNode(std::string_view name, const ptree& node, const NodeShape& shape, unsigned depth,
                                std::string& out) const {
    const std::size_t childCount = shape.childRecords;
    const std::size_t recordStart = out.size();
    out.append(kNodeHeaderSize + kChildRecordSize * childCount, '\0');
    const std::size_t payloadStart = out.size();

    const int ownType = encodeNodeValue(name, node, shape, true, depth, out);
    storeDescriptor(out, recordStart + kChildCountSize, ownType, payloadEnd(name, out, payloadStart));

    std::size_t recordAt = recordStart + kNodeHeaderSize;
    for (const ptree::value_type& child : node) {
        if (!shape.isChildRecord(child)) continue;
        const std::size_t valueStart = out.size();
        const int type = encodeNodeValue(child.first, child.second, NodeShape(child.first, child.second), false,
                                         depth, out);
        if (name == kAttributesKey) requireAttributeText(child, type, std::string_view(out).substr(valueStart));
        storeUint16(out, recordAt, indexOfName(child.first));
        storeDescriptor(out, recordAt + 2, type, payloadEnd(name, out, payloadStart));
        recordAt += kChildRecordSize;
    }
    if (childCount > kMaxChildren) throw std::runtime_error("Too many children nodes!");
    storeUint16(out, recordStart, childCount);
}

// Appends the payload of one value and returns its section type: a float
// matrix, a nested section (a child with children other than comments),
// or a leaf value.
int QVXMLWriter::encodeNodeValue(std::string_view name, const ptree& node, const NodeShape& shape, bool ownValue,
                                 unsigned depth, std::string& out) const {
    const bool hasChildRecords = shape.childRecords > 0;
    if (shape.rows && (ownValue || !hasChildRecords)) {
        appendMatrix(name, node, *shape.rows, out);
        return TYPE_FLOAT;
    }
    if (!ownValue && hasChildRecords) {
        if (depth >= kMaxNestingDepth) {
            throw std::runtime_error("The element " + quotedName(name) + " is nested deeper than " +
                                     std::to_string(kMaxNestingDepth) + " levels of sections, the limit");
        }
        serializeNode(name, node, shape, depth + 1, out);
        return TYPE_SECTION;
    }
    PackedValue value = leafValue(name, node);
    out += value.data;
    return value.type;
}

}  // namespace QVPack
