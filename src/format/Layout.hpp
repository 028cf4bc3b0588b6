// Byte layout of a packed file: header, string table, node records and data
// descriptors. Shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QVPack {

// Section type codes: the top 4 bits of a data descriptor.
enum SectionType : int {
    TYPE_SECTION = 0,         // a nested node record
    TYPE_STRING = 1,          // the text's bytes
    TYPE_INT = 2,             // signed little-endian integer of 0, 1, 2, 4 or 8 bytes
    TYPE_FLOAT = 3,           // little-endian binary32 numbers, 4 bytes each
    TYPE_BOOL = 4,            // empty for false, one byte 0x01 for true
    TYPE_BLOB = 5,            // raw bytes, written as base64 text
    TYPE_ENCRYPTED_BLOB = 6,  // opaque bytes this library cannot decode
};
constexpr int kLastSectionType = TYPE_ENCRYPTED_BLOB;

constexpr std::uint32_t kMagic = 0x62A14E45;  // stored as 45 4E A1 62
constexpr std::uint8_t kVersion = 0;
constexpr std::size_t kHeaderSize = 5;

constexpr unsigned kTypeShift = 28;
constexpr std::uint32_t kEndOffsetMask = 0x0FFFFFFF;
// A node's payload area is addressed by 28-bit end offsets.
constexpr std::uint64_t kMaxPayloadArea = kEndOffsetMask;

constexpr std::size_t kMaxChildren = 0xFFFF;
constexpr std::size_t kMaxNameIndex = 0xFFFF;
constexpr std::size_t kChildCountSize = 2;
constexpr std::size_t kDescriptorSize = 4;
constexpr std::size_t kChildRecordSize = 6;  // 16-bit name index, 32-bit descriptor
constexpr std::size_t kNodeHeaderSize = kChildCountSize + kDescriptorSize;

// A name takes at most 255 bytes in the string table, its terminator
// included: the unpacker refuses a longer name and the packer never writes
// one, so that every file one direction accepts, the other accepts too.
constexpr std::size_t kMaxNameLength = 254;

// Sections nested deeper than this are refused in both directions, by both
// engines alike. Where the XML library recurses once per level, a thread's
// stack may take less (tree/StackBudget).
constexpr unsigned kMaxNestingDepth = 1000;

constexpr int descriptorType(std::uint32_t descriptor) {
    return static_cast<int>(descriptor >> kTypeShift);
}
constexpr std::uint32_t descriptorEnd(std::uint32_t descriptor) {
    return descriptor & kEndOffsetMask;
}
constexpr std::uint32_t makeDescriptor(int type, std::uint32_t end) {
    return (static_cast<std::uint32_t>(type) << kTypeShift) | end;
}

}  // namespace QVPack
