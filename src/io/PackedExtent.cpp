#include "io/PackedExtent.hpp"

#include <algorithm>
#include <cstdint>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"

namespace QVPack {

std::size_t PackedExtent::more(std::string_view bytes) {
    switch (step_) {
        case Step::kHeader:
            return header(bytes);
        case Step::kNames:
            return names(bytes);
        case Step::kRoot:
        case Step::kRecords:
            return records(bytes);
        case Step::kKnown:
            break;
    }
    return bytes.size() < end_ ? end_ - bytes.size() : 0;
}

// The magic and the version byte, read before anything else: the reader
// refuses a source where they are wrong without reading on.
std::size_t PackedExtent::header(std::string_view bytes) {
    if (bytes.size() < kHeaderSize) return kHeaderSize - bytes.size();
    if (loadLittleEndian<std::uint32_t>(bytes.data()) != kMagic || static_cast<std::uint8_t>(bytes[4]) != kVersion) {
        return 0;
    }
    if (!toRootEnd_) return SIZE_MAX;
    step_ = Step::kNames;
    at_ = kHeaderSize;
    return names(bytes);
}

// The string table, name by name as the bytes come: a name too long for
// the format ends the reading, which refuses it.
std::size_t PackedExtent::names(std::string_view bytes) {
    while (at_ < bytes.size()) {
        const std::string_view rest = bytes.substr(at_, kMaxNameLength + 1);
        const std::size_t length = rest.find('\0');
        if (length == std::string_view::npos) return rest.size() > kMaxNameLength ? 0 : SIZE_MAX;
        at_ += length + 1;
        if (length == 0) {
            step_ = Step::kRoot;
            return records(bytes);
        }
    }
    return SIZE_MAX;
}

// The root record's node header and child records, whose end offsets
// give where its payloads end: the end of all the reader reads.
std::size_t PackedExtent::records(std::string_view bytes) {
    if (step_ == Step::kRoot) {
        if (bytes.size() < at_ + kNodeHeaderSize) return at_ + kNodeHeaderSize - bytes.size();
        count_ = loadLittleEndian<std::uint16_t>(bytes.data() + at_);
        end_ = descriptorEnd(loadLittleEndian<std::uint32_t>(bytes.data() + at_ + kChildCountSize));
        at_ += kNodeHeaderSize;
        step_ = Step::kRecords;
    }
    const std::size_t recordsEnd = at_ + kChildRecordSize * count_;
    if (bytes.size() < recordsEnd) return recordsEnd - bytes.size();
    for (std::size_t record = at_; record < recordsEnd; record += kChildRecordSize) {
        end_ = std::max<std::size_t>(end_, descriptorEnd(loadLittleEndian<std::uint32_t>(bytes.data() + record + 2)));
    }
    end_ += recordsEnd;
    step_ = Step::kKnown;
    return more(bytes);
}

}  // namespace QVPack
