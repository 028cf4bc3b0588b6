/*
 * Reads a packed image from front to back with one cursor, pos_: the constructor takes the header
 * and then the string table, and the record templates in the header file carry on from there. The
 * inline checks there call the throw functions here, which compose the messages and mostly report
 * pos_, so a check has to run before the cursor moves past what it tests. Apart from the cursor,
 * leafValue turns a checked payload into text or matrix bytes.
 */
#include "packed/PackedDecoder.hpp"

#include <stdexcept>

#include "format/ByteOrder.hpp"
#include "format/Failure.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {
namespace {

std::string offsetText(std::size_t offset) { return std::to_string(offset); }

std::string byteCount(std::size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

// The order matters: readHeader leaves pos_ at the first table entry, and readStringTable leaves
// it at the root record, where decodeRoot starts. Nothing moves the cursor back, so a decoder can
// decode its root once.
PackedDecoder::PackedDecoder(std::string_view image, Notices notices) : input_(image), notices_(notices) {
    readHeader();
    readStringTable();
}

void PackedDecoder::readHeader() {
    // The size test must come first, or a shorter image would be read past its end.
    if (input_.size() < sizeof kMagic || loadLittleEndian<std::uint32_t>(input_.data()) != kMagic) {
        throw packedFileError("Wrong header magic", 0);
    }
    pos_ = sizeof kMagic;
    if (readField<std::uint8_t>("the version byte") != kVersion) {
        throw packedFileError("Unsupported file version", sizeof kMagic);
    }
}

// An empty name ends the table, so the bytes "a", 0, "b", 0, 0 give two names and leave pos_ after
// the fifth byte.
void PackedDecoder::readStringTable() {
    // Child records refer to names by 16-bit indexes, so only the first
    // 65,536 names can be used; the others are only counted.
    for (;;) {
        const std::size_t at = pos_;
        const std::string_view name = readName();
        if (name.empty()) break;
        // The current size is the index the new name would get, so the name at kMaxNameIndex
        // itself is still stored.
        if (names_.size() <= kMaxNameIndex) {
            // The length is kept in one byte, which relies on kMaxNameLength being at most 255.
            // Comparing with kAttributesKey once here spares each child record a text comparison.
            names_.push_back({at, static_cast<std::uint8_t>(name.size()), name == kAttributesKey});
        }
        ++nameCount_;
    }
}

std::string_view PackedDecoder::readName() {
    const std::size_t start = pos_;
    // One byte more than the longest name, so that a name of exactly kMaxNameLength bytes still
    // shows its terminator.
    const std::size_t window = std::min(input_.size() - start, kMaxNameLength + 1);
    const std::size_t length = input_.substr(start, window).find('\0');
    if (length == std::string_view::npos) {
        // A full window without a terminator means the name is too long; a shorter one means the
        // image ended first.
        if (window > kMaxNameLength) {
            throw packedFileError("The name at offset " + offsetText(start) + " is longer than " +
                                      std::to_string(kMaxNameLength) + " bytes",
                                  start);
        }
        throw packedFileError(
            "Truncated file: the string table entry at offset " + offsetText(start) + " has no terminator", start);
    }
    pos_ = start + length + 1;
    return input_.substr(start, length);
}

// Leaves pos_ at the record's payloads, the own value's first and then the children's in order.
PackedDecoder::Record PackedDecoder::readRecord() {
    Record record{};
    record.start = pos_;
    record.childCount = readField<std::uint16_t>("a child count");
    record.own = readField<std::uint32_t>("an own descriptor");
    record.childRecordsAt = pos_;
    // The bytes are skipped, not used here; the call proves that the whole area lies in the image,
    // which lets childNameIndex and childDescriptor load from it without checks of their own.
    readBytes(std::size_t{record.childCount} * kChildRecordSize, "the child record area");
    return record;
}

// readAttributes never reads an own payload, so only an empty string may stand there; the first
// attribute's payload then starts at end offset 0.
void PackedDecoder::checkAttributesRecord(const Record& record) const {
    if (record.own != makeDescriptor(TYPE_STRING, 0)) {
        throw packedFileError("The attributes at offset " + offsetText(record.start) +
                                  " have a value of their own, which the XML form cannot keep",
                              record.start);
    }
    if (record.childCount == 0) {
        throw packedFileError(
            "The attributes at offset " + offsetText(record.start) + " hold no attribute, which the XML form cannot keep",
            record.start);
    }
}

void PackedDecoder::throwMarkedAttribute(std::string_view name, std::size_t recordOffset, const char* mark) {
    throw packedFileError("The attribute " + quotedName(name) + " at offset " + offsetText(recordOffset) + " needs the " +
                              mark + " mark to come back as it was, and only an element can carry a mark",
                          recordOffset, std::string(name));
}

// Here nameCount_ equals names_.size(), which nameAt tests: once the two differ, 65,536 names are
// stored and every 16-bit index is valid.
void PackedDecoder::throwNameIndex(std::uint16_t index, std::size_t recordOffset) const {
    throw packedFileError("The child record at offset " + offsetText(recordOffset) + " refers to name " +
                              std::to_string(index) + ", but the string table holds " + std::to_string(nameCount_) +
                              " names",
                          recordOffset);
}

// checkName calls this only until a name has passed for a role, and not for Role::Attributes, so a
// role other than Element means Attribute. The offset reported is that of the name in the string
// table, not of the child record using it.
void PackedDecoder::checkNewName(const Name& name, Role role) const {
    const std::string_view text = nameText(name);
    const bool element = role == Role::Element;
    if (const auto fault = element ? elementNameFault(text) : attributeNameFault(text)) {
        throw packedFileError("The name " + quotedName(text) + " at offset " + offsetText(name.offset) +
                                  " cannot be an XML " + (element ? "element" : "attribute") + " name: " + *fault,
                              name.offset, std::string(text));
    }
}

// checkChildRecord has already found the record unfit. For an attributes record, `section` tells
// the two causes apart: a section here can only have come too late, anything else has the wrong
// type.
void PackedDecoder::throwChildRecord(Role role, bool section, std::size_t recordOffset) {
    if (role == Role::Attribute) {
        throw packedFileError(
            "The attribute at offset " + offsetText(recordOffset) + " is a section, but an attribute holds only text",
            recordOffset);
    }
    throw packedFileError("The child record at offset " + offsetText(recordOffset) + " names " +
                              std::string(kAttributesKey) + ", the attributes of its element, but " +
                              (section ? "does not come first among its children" : "is not a section"),
                          recordOffset);
}

void PackedDecoder::throwSectionType() const { throw packedFileError("Unsupported section type!", pos_); }

// A payload's length is its end offset less the end of the one before: ends 10 and 25 give 15
// bytes. Were they 25 and then 10, the unsigned subtraction would wrap to a huge length.
void PackedDecoder::throwEndBelowStart(std::uint32_t descriptor, std::uint32_t start) const {
    throw packedFileError("The payload at offset " + offsetText(pos_) + " has end offset " +
                              std::to_string(descriptorEnd(descriptor)) + ", below its start " + std::to_string(start),
                          pos_);
}

// `depth` counts the sections already entered, so with a limit of 5 set by limitDepth, a section
// met at depth 5 is reported as 6 levels deep. Below kMaxNestingDepth only such a lower limit can
// be the cause, so depthReason_ is set.
void PackedDecoder::throwTooDeep(unsigned depth) const {
    const std::string section = "The section at offset " + offsetText(pos_) + " is nested ";
    if (depth >= kMaxNestingDepth) {
        throw packedFileError(section + "deeper than " + std::to_string(kMaxNestingDepth) + " levels, the limit", pos_);
    }
    throw packedFileError(section + std::to_string(depth + 1) + " levels deep, but " + depthReason_, pos_);
}

// Called once the contents are read, so pos_ - start is what they really took, be it more or less
// than `length`.
void PackedDecoder::throwSectionEnd(std::size_t start, std::uint32_t length) const {
    throw packedFileError("The section at offset " + offsetText(start) + " takes " + byteCount(pos_ - start) +
                              ", but its data descriptor gives " + byteCount(length),
                          start);
}

void PackedDecoder::throwTruncated(std::size_t count, const char* field) const {
    throw packedFileError("Truncated file: " + std::string(field) + " at offset " + offsetText(pos_) + " needs " +
                              byteCount(count) + ", but the file ends at offset " + offsetText(input_.size()),
                          pos_);
}

void PackedDecoder::throwIntegerSize() const { throw packedFileError("Unsupported int size!", pos_); }

void PackedDecoder::throwFloatSize(std::uint32_t length) const {
    throw packedFileError(
        "The float payload at offset " + offsetText(pos_) + " is " + byteCount(length) + " long, not a multiple of 4",
        pos_);
}

// The text may lie in `scratch`, so it must be used before the same buffer is filled again.
// Without `withText`, strings, integers, floats and blobs give an empty form, which says nothing
// about a mark; openRecord and readAttributes therefore ask for the text whatever the sink takes.
LeafValue leafValue(const LeafPayload& payload, bool matrixRows, bool withText, TextBuffer& scratch) {
    const std::string_view bytes = payload.bytes;
    switch (payload.type) {
        case TYPE_STRING:
            return {withText ? stringText(bytes) : TextForm{}, {}};
        case TYPE_INT:
            return {withText ? integerText(bytes, scratch) : TextForm{}, {}};
        case TYPE_FLOAT:
            // Rows are handed on as raw bytes even without `withText`. An attribute passes
            // `matrixRows` as false, so its twelve floats become ordinary text.
            if (bytes.size() == kMatrixSize && matrixRows) return {{}, bytes};
            return {withText ? floatText(bytes, scratch) : TextForm{}, {}};
        case TYPE_BOOL:
            // Only the payload's length decides a boolean; its bytes are not looked at.
            return {booleanText(bytes.size()), {}};
        case TYPE_BLOB:
            return {withText ? blobText(bytes, scratch) : TextForm{}, {}};
        default:  // TYPE_ENCRYPTED_BLOB; a section is read as a node record
            return {{kEncryptedText, nullptr, false}, {}};
    }
}

// Defined here because only readHeader and readRecord use it; a call from a template in the header
// would need the definition there.
template <class T>
T PackedDecoder::readField(const char* field) {
    requireBytes(sizeof(T), field);
    const T value = loadLittleEndian<T>(input_.data() + pos_);
    pos_ += sizeof(T);
    return value;
}

}  // namespace QVPack
