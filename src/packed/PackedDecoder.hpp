// Decodes a packed image for both unpacking engines: every check and
// message of the packed format, and each value's text by the rules of
// format/Values, handed to a sink that builds a property tree (TreeSink)
// or writes XML text (XmlTextSink). Both sinks receive the same calls in
// the same order, so both engines refuse the same files with the same
// messages and print the same notices.
//
// For each element a sink receives: its own value, then its attributes
// (if it has any: attributes(), then attribute() for each, whose text is
// valid only for that call), then startChildren() before its first child
// element (or at the end when it has none), its children in order, and
// close(). A child element that is a value without a node record of its
// own comes in one call, leaf(), which stands for child(), value(),
// startChildren() and close(). What a sink takes of a leaf's value is its
// kLeafTexts: a LeafValue, or the checked payload itself (LeafPayload),
// whose text the sink makes with leafValue() where it does not write it in
// place. A sink of places (LeafTexts::Places) takes the payload of every
// value instead of its text: value(element, payload) for an element's own
// value, and attribute(element, nameIndex, name, payload) for each
// attribute.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "format/Values.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

// One value without children: its text and mark, or a matrix of rows. The
// text stays valid until the sink's startChildren() for its element.
struct LeafValue {
    TextForm form;
    std::string_view matrix;  // the 48 bytes of a matrix (form.text is then empty)
};

// The checked payload of a value that is not a section, and its section
// type. An encrypted value has no payload to show.
struct LeafPayload {
    int type;
    std::string_view bytes;
};

// What a sink takes of the values of leaves: only what can be refused
// (CheckSink), their texts (TreeSink), or their payloads, whose texts it
// writes itself (XmlTextSink); or the payloads of all values, own values
// and attributes too, for a walk over the places of values (PlaceWalk).
enum class LeafTexts { None, All, Payloads, Places };

// The value of a leaf's payload, with its text where `withText`; twelve
// numbers are a matrix of rows where `matrixRows` (an element's value,
// not an attribute's).
LeafValue leafValue(const LeafPayload& payload, bool matrixRows, bool withText, TextBuffer& scratch);

class PackedDecoder {
public:
    // Whether decoding prints the notice for each encrypted section: a
    // conversion prints it once, however often it decodes the file.
    enum class Notices { Print, Silent };

    // Checks the header and reads the string table of the image, which
    // must outlive the decoder.
    PackedDecoder(std::string_view image, Notices notices);

    // Refuses sections nested deeper than `levels`, where that is less
    // than the format's limit, ending the message with `reason` ("this
    // thread's stack ...").
    void limitDepth(unsigned levels, std::string reason) {
        depthLimit_ = std::min(kMaxNestingDepth, levels);
        depthReason_ = std::move(reason);
    }

    // How many names child records can refer to (at most 65,536).
    std::size_t usableNames() const { return names_.size(); }
    // The bytes of those names.
    std::size_t usableNameBytes() const {
        std::size_t bytes = 0;
        for (const Name& name : names_) bytes += name.length;
        return bytes;
    }

    // Decodes the root record and everything in it into `sink`.
    template <class Sink>
    void decodeRoot(Sink& sink);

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
        bool attributes;                // the name of an element's attributes section
        std::uint8_t checkedRoles = 0;  // bits of the roles it was found fit for
    };
    // The fixed part of a node record, read before any of its payloads.
    struct Record {
        std::size_t start;
        std::uint16_t childCount;
        std::uint32_t own;
        std::size_t childRecordsAt;
    };

    // Where a node record being read came from: the root, a child record's
    // section, or the own value of the record below it.
    enum class RecordOrigin { Root, Child, OwnValue };
    // The element a node record fills, and the section it was read from.
    template <class Element>
    struct Section {
        Element element;
        RecordOrigin kind;
        unsigned depth;
        std::size_t start;     // where the section began (not for the root)
        std::uint32_t length;  // how long its data descriptor says it is
    };
    // A node record whose children are being read.
    template <class Element>
    struct RecordBeingRead {
        Section<Element> section;
        Record record;
        std::size_t next = 0;   // the child record to read next
        std::uint32_t end = 0;  // the end offset of the payload last read
        bool attributesMayComeFirst = true;
        bool gaveChildren = false;  // a mark, rows, attributes or child elements
        bool childrenStarted = false;  // the sink has had startChildren() for the element
    };

    template <class Sink>
    void openRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames,
                    Section<typename Sink::Element> section);
    template <class Sink>
    void readChildRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames);
    template <class Sink>
    void readLeafRun(Sink& sink, RecordBeingRead<typename Sink::Element>& frame);
    // Gives the sink a child element that is a value, as its kLeafTexts asks.
    template <class Sink>
    void leaf(Sink& sink, typename Sink::Element element, std::uint16_t nameIndex, const Name& name,
              std::uint32_t descriptor, std::uint32_t start) {
        if constexpr (Sink::kLeafTexts == LeafTexts::Payloads || Sink::kLeafTexts == LeafTexts::Places) {
            sink.leaf(element, nameIndex, nameText(name), readPayload(descriptor, start));
        } else {
            sink.leaf(element, nameIndex, nameText(name),
                      leafValue(readPayload(descriptor, start), true, Sink::kLeafTexts == LeafTexts::All, scratch_));
        }
    }
    template <class Sink>
    void finishRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames);
    template <class Sink>
    void readAttributes(Sink& sink, typename Sink::Element element, std::uint32_t descriptor, std::uint32_t start,
                        unsigned depth);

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
    std::string_view nameText(const Name& name) const { return {input_.data() + name.offset, name.length}; }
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
        if (depth >= depthLimit_) throwTooDeep(depth);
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
    [[noreturn]] void throwSectionType() const;
    [[noreturn]] void throwEndBelowStart(std::uint32_t descriptor, std::uint32_t start) const;
    [[noreturn]] void throwTooDeep(unsigned depth) const;
    [[noreturn]] void throwSectionEnd(std::size_t start, std::uint32_t length) const;
    [[noreturn]] void throwTruncated(std::size_t count, const char* field) const;
    [[noreturn]] void throwIntegerSize() const;
    [[noreturn]] void throwFloatSize(std::uint32_t length) const;
    [[noreturn]] static void throwMarkedAttribute(std::string_view name, std::size_t recordOffset, const char* mark);
    // Checks the payload of a value that is not a section and moves past
    // it, printing the notice of an encrypted one.
    LeafPayload readPayload(std::uint32_t descriptor, std::uint32_t start) {
        static constexpr const char* kFields[] = {"a section",        "a string payload", "an integer payload",
                                                  "a float payload",  "a boolean payload", "a blob payload",
                                                  "an encrypted payload"};
        const std::uint32_t length = payloadLength(descriptor, start);
        const int type = descriptorType(descriptor);
        if (type == TYPE_INT && !isIntegerSize(length)) throwIntegerSize();
        if (type == TYPE_FLOAT && length % kFloatSize != 0) throwFloatSize(length);
        const std::string_view bytes = readBytes(length, kFields[type]);
        if (type == TYPE_ENCRYPTED_BLOB && notices_ == Notices::Print) printEncryptedNotice();
        return {type, bytes};
    }
    template <class T>
    T readField(const char* field);

    std::string_view input_;
    Notices notices_;
    unsigned depthLimit_ = kMaxNestingDepth;
    std::string depthReason_;
    std::size_t pos_ = 0;
    // The names a child record can refer to (the first 65,536 of the
    // table), and the number of names in the table.
    std::vector<Name> names_;
    std::size_t nameCount_ = 0;
    // The text of the value last decoded, where it is not the payload; and
    // of the attribute last decoded, which comes between an element's value
    // and its startChildren().
    TextBuffer scratch_;
    TextBuffer attributeScratch_;
};

// Decodes with an explicit stack of the node records being read, one
// frame a level, so that no nesting uses the thread's stack.
template <class Sink>
void PackedDecoder::decodeRoot(Sink& sink) {
    std::vector<RecordBeingRead<typename Sink::Element>> frames;
    openRecord(sink, frames, {sink.root(), RecordOrigin::Root, 0, 0, 0});
    while (!frames.empty()) {
        if (frames.back().next == frames.back().record.childCount) {
            finishRecord(sink, frames);
        } else {
            readChildRecord(sink, frames);
        }
    }
}

// Reads the node record at the cursor and its own value into `section`'s
// element. A record whose own value is itself a node record (which the
// packer never writes) gives the element that record's content first,
// then its own children: each such record gets a frame of its own above.
template <class Sink>
void PackedDecoder::openRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames,
                               Section<typename Sink::Element> section) {
    for (;;) {
        RecordBeingRead<typename Sink::Element> frame{section, readRecord()};
        frame.end = descriptorEnd(frame.record.own);
        const bool merged = descriptorType(frame.record.own) == TYPE_SECTION;
        if (!merged) {
            // Whether the own value brings children (a mark, rows) decides
            // where attributes may stand, so its text is decoded for every sink.
            const LeafPayload payload = readPayload(frame.record.own, 0);
            const LeafValue own = leafValue(payload, true, true, scratch_);
            if constexpr (Sink::kLeafTexts == LeafTexts::Places) {
                sink.value(section.element, payload);
            } else if constexpr (Sink::kLeafTexts == LeafTexts::Payloads) {
                sink.value(section.element, own, payload);
            } else {
                sink.value(section.element, own);
            }
            frame.gaveChildren = own.form.mark != nullptr || !own.matrix.empty() || frame.record.childCount > 0;
            frames.push_back(frame);
            return;
        }
        const std::uint32_t length = payloadLength(frame.record.own, 0);
        const std::size_t start = enterSection(section.depth);
        frames.push_back(frame);
        section = {section.element, RecordOrigin::OwnValue, section.depth + 1, start, length};
    }
}

// Attributes come as the first child; every element child comes after
// startChildren(). Child records of values follow one another here, up to
// the next section or the end of the record.
template <class Sink>
void PackedDecoder::readChildRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames) {
    RecordBeingRead<typename Sink::Element>& frame = frames.back();
    const auto element = frame.section.element;
    const unsigned depth = frame.section.depth;
    for (;;) {
        const std::size_t i = frame.next++;
        const std::size_t recordOffset = frame.record.childRecordsAt + i * kChildRecordSize;
        const std::uint16_t nameIndex = childNameIndex(frame.record, i);
        const std::uint32_t descriptor = childDescriptor(frame.record, i);
        Name& name = nameAt(nameIndex, recordOffset);
        const Role role = name.attributes ? Role::Attributes : Role::Element;
        checkName(name, role);
        checkChildRecord(role, descriptor, i == 0 && frame.attributesMayComeFirst, recordOffset);
        const std::uint32_t start = frame.end;
        frame.end = descriptorEnd(descriptor);
        if (role == Role::Attributes) return readAttributes(sink, element, descriptor, start, depth);
        if (!frame.childrenStarted) sink.startChildren(element, true);
        frame.childrenStarted = true;
        if (descriptorType(descriptor) == TYPE_SECTION) {
            const auto child = sink.child(element, nameIndex, nameText(name));
            const std::uint32_t length = payloadLength(descriptor, start);
            const std::size_t sectionStart = enterSection(depth);
            return openRecord(sink, frames, {child, RecordOrigin::Child, depth + 1, sectionStart, length});
        }
        leaf(sink, element, nameIndex, name, descriptor, start);
        readLeafRun(sink, frame);
        if (frame.next == frame.record.childCount) return;
    }
}

// The child records after a leaf, as long as they are leaves of element
// names already checked: the common run of values, read with what cannot
// change within it kept at hand. Anything else is left to readChildRecord.
template <class Sink>
void PackedDecoder::readLeafRun(Sink& sink, RecordBeingRead<typename Sink::Element>& frame) {
    constexpr auto kElement = static_cast<std::uint8_t>(1u << static_cast<unsigned>(Role::Element));
    const auto element = frame.section.element;
    const Record& record = frame.record;
    Name* const names = names_.data();
    const std::size_t nameCount = names_.size();
    std::size_t i = frame.next;
    std::uint32_t end = frame.end;
    for (; i < record.childCount; ++i) {
        const std::uint16_t nameIndex = childNameIndex(record, i);
        const std::uint32_t descriptor = childDescriptor(record, i);
        if (nameIndex >= nameCount || descriptorType(descriptor) == TYPE_SECTION) break;
        const Name& name = names[nameIndex];
        if (name.attributes || (name.checkedRoles & kElement) == 0) break;
        const std::uint32_t start = end;
        end = descriptorEnd(descriptor);
        leaf(sink, element, nameIndex, name, descriptor, start);
    }
    frame.next = i;
    frame.end = end;
}

// Ends the record on top of the stack: an element is closed; a record that
// was an own value hands the element back to the record it belongs to.
template <class Sink>
void PackedDecoder::finishRecord(Sink& sink, std::vector<RecordBeingRead<typename Sink::Element>>& frames) {
    const RecordBeingRead<typename Sink::Element> frame = frames.back();
    frames.pop_back();
    if (frame.section.kind == RecordOrigin::OwnValue) {
        leaveSection(frame.section.start, frame.section.length);
        RecordBeingRead<typename Sink::Element>& owner = frames.back();
        owner.childrenStarted = frame.childrenStarted;
        owner.attributesMayComeFirst = !frame.gaveChildren;
        owner.gaveChildren = frame.gaveChildren || owner.record.childCount > 0;
        return;
    }
    if (!frame.childrenStarted) sink.startChildren(frame.section.element, false);
    sink.close(frame.section.element);
    if (frame.section.kind == RecordOrigin::Child) leaveSection(frame.section.start, frame.section.length);
}

// The attributes of an element stand in its start tag: each name and text
// goes to the sink as it is decoded.
template <class Sink>
void PackedDecoder::readAttributes(Sink& sink, typename Sink::Element element, std::uint32_t descriptor,
                                   std::uint32_t start, unsigned depth) {
    const std::uint32_t length = payloadLength(descriptor, start);
    const std::size_t sectionStart = enterSection(depth);
    const Record record = readRecord();
    checkAttributesRecord(record);
    sink.attributes(element);
    std::uint32_t end = descriptorEnd(record.own);
    for (std::size_t i = 0; i < record.childCount; ++i) {
        const std::size_t recordOffset = record.childRecordsAt + i * kChildRecordSize;
        const std::uint32_t childDescriptorWord = childDescriptor(record, i);
        const std::uint16_t nameIndex = childNameIndex(record, i);
        Name& name = nameAt(nameIndex, recordOffset);
        checkName(name, Role::Attribute);
        checkChildRecord(Role::Attribute, childDescriptorWord, false, recordOffset);
        const LeafPayload payload = readPayload(childDescriptorWord, end);
        const LeafValue value = leafValue(payload, false, true, attributeScratch_);
        if (value.form.mark != nullptr) throwMarkedAttribute(nameText(name), recordOffset, value.form.mark);
        if constexpr (Sink::kLeafTexts == LeafTexts::Places) {
            sink.attribute(element, nameIndex, nameText(name), payload);
        } else {
            sink.attribute(element, nameText(name), value.form.text);
        }
        end = descriptorEnd(childDescriptorWord);
    }
    leaveSection(sectionStart, length);
}

}  // namespace QVPack
