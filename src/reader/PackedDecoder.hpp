// Decodes a packed image for both unpacking engines: every check and
// message of the packed format, and each value's text by the rules of
// format/Values, handed to a sink that builds a property tree (TreeSink)
// or writes XML text (XmlTextSink). Both sinks receive the same calls in
// the same order, so both engines refuse the same files with the same
// messages and print the same notices.
//
// For each element a sink receives: its own value, then its attributes
// (if it has any), then head() before its first child element (or at the
// end when it has none), its children in order, and close(). A sink that
// only checks (kNeedsText false) gets values without their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "format/Values.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

// One value without children: its text and mark, or a matrix of rows. The
// text stays valid until the sink's head() for its element.
struct LeafValue {
    TextForm form;
    std::string_view matrix;  // the 48 bytes of a matrix (form.text is then empty)
};

// One attribute of an element: a name and a text.
struct Attribute {
    std::string_view name;
    std::string text;
};

class PackedDecoder {
public:
    // Whether decoding prints the notice for each encrypted section: a
    // conversion prints it once, however often it decodes the file.
    enum class Notices { Print, Silent };

    // Checks the header and reads the string table of the image, which
    // must outlive the decoder.
    PackedDecoder(std::string_view image, Notices notices);

    // How many names child records can refer to (at most 65,536).
    std::size_t usableNames() const { return names_.size(); }

    // Decodes the root record and everything in it into `sink`.
    template <class Sink>
    void decodeRoot(Sink& sink) {
        readNode(sink, sink.root(), 0);
    }

private:
    // What a node record stands for in the XML form.
    enum class Role {
        Element,     // an element: its value, attributes and children
        Attributes,  // the "<xmlattr>" section holding an element's attributes
        Attribute,   // one attribute: a value that is only text
    };
    struct Name {
        std::size_t offset;
        std::uint8_t length;
        std::uint8_t checkedRoles = 0;  // bits of the roles it was found fit for
    };
    // The fixed part of a node record, read before any of its payloads.
    struct Record {
        std::size_t start;
        std::uint16_t childCount;
        std::uint32_t own;
        std::size_t childRecordsAt;
    };

    template <class Sink>
    void readNode(Sink& sink, typename Sink::Element element, unsigned depth);
    template <class Sink>
    bool readContent(Sink& sink, typename Sink::Element element, unsigned depth, bool& headed);
    template <class Sink>
    void readChildren(Sink& sink, typename Sink::Element element, const Record& record, std::uint32_t end,
                      bool attributesMayComeFirst, unsigned depth, bool& headed);
    template <class Sink>
    void readChild(Sink& sink, typename Sink::Element child, std::uint32_t descriptor, std::uint32_t start,
                   unsigned depth);
    void readAttributes(std::uint32_t descriptor, std::uint32_t start, unsigned depth);

    void readHeader();
    void readStringTable();
    std::string_view readName();
    Record readRecord();
    void checkAttributesRecord(const Record& record) const;
    // The checks below run for every child record, so they are inline;
    // what they throw is made out of line.
    Name& nameAt(std::uint16_t index, std::size_t recordOffset) {
        if (index >= names_.size()) throwNameIndex(index, recordOffset);
        return names_[index];
    }
    std::string_view nameText(const Name& name) const { return input_.substr(name.offset, name.length); }
    // A name must come back from the XML text as the same name in the
    // same place, or the packed file would read back as another tree.
    void checkName(Name& name, Role role) {
        const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(role));
        if ((name.checkedRoles & bit) == 0 && role != Role::Attributes) checkNewName(name, role);
        name.checkedRoles |= bit;
    }
    static void checkChildRecord(Role role, std::uint32_t descriptor, bool first, std::size_t recordOffset) {
        const bool section = descriptorType(descriptor) == TYPE_SECTION;
        if ((role == Role::Attribute && section) || (role == Role::Attributes && !(section && first))) {
            throwChildRecord(role, section, recordOffset);
        }
    }
    std::uint16_t childNameIndex(const Record& record, std::size_t i) const {
        return loadLittleEndian<std::uint16_t>(input_.data() + record.childRecordsAt + i * kChildRecordSize);
    }
    std::uint32_t childDescriptor(const Record& record, std::size_t i) const {
        return loadLittleEndian<std::uint32_t>(input_.data() + record.childRecordsAt + i * kChildRecordSize + 2);
    }
    std::uint32_t payloadLength(std::uint32_t descriptor, std::uint32_t start) const {
        if (descriptorType(descriptor) > kLastSectionType) throwSectionType();
        if (descriptorEnd(descriptor) < start) throwEndBelowStart(descriptor, start);
        return descriptorEnd(descriptor) - start;
    }
    std::size_t enterSection(unsigned depth) const {
        if (depth >= kMaxNestingDepth) throwTooDeep();
        return pos_;
    }
    // The payload of the next value starts at this section's end offset,
    // so a record that ends elsewhere would shift every value after it.
    void leaveSection(std::size_t start, std::uint32_t length) const {
        if (pos_ - start != length) throwSectionEnd(start, length);
    }
    std::string_view readBytes(std::size_t count, const char* field) {
        requireBytes(count, field);
        const std::string_view bytes = input_.substr(pos_, count);
        pos_ += count;
        return bytes;
    }
    void requireBytes(std::size_t count, const char* field) const {
        if (input_.size() - pos_ < count) throwTruncated(count, field);
    }

    void checkNewName(const Name& name, Role role) const;
    [[noreturn]] void throwNameIndex(std::uint16_t index, std::size_t recordOffset) const;
    [[noreturn]] static void throwChildRecord(Role role, bool section, std::size_t recordOffset);
    [[noreturn]] static void throwSectionType();
    [[noreturn]] void throwEndBelowStart(std::uint32_t descriptor, std::uint32_t start) const;
    [[noreturn]] void throwTooDeep() const;
    [[noreturn]] void throwSectionEnd(std::size_t start, std::uint32_t length) const;
    [[noreturn]] void throwTruncated(std::size_t count, const char* field) const;
    LeafValue readLeaf(std::uint32_t descriptor, std::uint32_t start, Role role, bool withText, TextScratch& scratch);
    template <class T>
    T readField(const char* field);

    std::string_view input_;
    Notices notices_;
    std::size_t pos_ = 0;
    // The names a child record can refer to (the first 65,536 of the
    // table), and the number of names in the table.
    std::vector<Name> names_;
    std::size_t nameCount_ = 0;
    // The text of the value last decoded, where it is not the payload; and
    // of the attribute last decoded, which comes between an element's value
    // and its head().
    TextScratch scratch_;
    TextScratch attributeScratch_;
    std::vector<Attribute> attributes_;
};

// Reads the node record at the cursor into `element`, then closes it.
template <class Sink>
void PackedDecoder::readNode(Sink& sink, typename Sink::Element element, unsigned depth) {
    bool headed = false;
    readContent(sink, element, depth, headed);
    if (!headed) sink.head(element, false);
    sink.close(element);
}

// Reads a node record's value and children into `element`; true when they
// gave it children (a mark, rows, attributes or child elements). A record
// whose own value is itself a node record (which the packer never writes)
// gives the element that record's content first, then its own children.
template <class Sink>
bool PackedDecoder::readContent(Sink& sink, typename Sink::Element element, unsigned depth, bool& headed) {
    const Record record = readRecord();
    const bool merged = descriptorType(record.own) == TYPE_SECTION;
    bool ownChildren = false;
    if (merged) {
        const std::uint32_t length = payloadLength(record.own, 0);
        const std::size_t start = enterSection(depth);
        ownChildren = readContent(sink, element, depth + 1, headed);
        leaveSection(start, length);
    } else {
        // Whether the own value brings children (a mark, rows) decides
        // where attributes may stand, so its text is decoded for every sink.
        const LeafValue own = readLeaf(record.own, 0, Role::Element, true, scratch_);
        sink.value(element, own);
        ownChildren = own.form.mark != nullptr || !own.matrix.empty();
    }
    readChildren(sink, element, record, descriptorEnd(record.own), !(merged && ownChildren), depth, headed);
    return ownChildren || record.childCount > 0;
}

// Attributes come as the first child; every element child comes after
// head().
template <class Sink>
void PackedDecoder::readChildren(Sink& sink, typename Sink::Element element, const Record& record, std::uint32_t end,
                                 bool attributesMayComeFirst, unsigned depth, bool& headed) {
    for (std::size_t i = 0; i < record.childCount; ++i) {
        const std::size_t recordOffset = record.childRecordsAt + i * kChildRecordSize;
        const std::uint16_t nameIndex = childNameIndex(record, i);
        const std::uint32_t descriptor = childDescriptor(record, i);
        Name& name = nameAt(nameIndex, recordOffset);
        const Role role = nameText(name) == kAttributesKey ? Role::Attributes : Role::Element;
        checkName(name, role);
        checkChildRecord(role, descriptor, i == 0 && attributesMayComeFirst, recordOffset);
        if (role == Role::Attributes) {
            readAttributes(descriptor, end, depth);
            sink.attributes(element, attributes_);
        } else {
            if (!headed) sink.head(element, true);
            headed = true;
            readChild(sink, sink.child(element, nameIndex, nameText(name)), descriptor, end, depth);
        }
        end = descriptorEnd(descriptor);
    }
}

template <class Sink>
void PackedDecoder::readChild(Sink& sink, typename Sink::Element child, std::uint32_t descriptor, std::uint32_t start,
                              unsigned depth) {
    if (descriptorType(descriptor) != TYPE_SECTION) {
        sink.value(child, readLeaf(descriptor, start, Role::Element, Sink::kNeedsText, scratch_));
        sink.head(child, false);
        sink.close(child);
        return;
    }
    const std::uint32_t length = payloadLength(descriptor, start);
    const std::size_t sectionStart = enterSection(depth);
    readNode(sink, child, depth + 1);
    leaveSection(sectionStart, length);
}

}  // namespace QVPack
