#include "packed/PayloadSwap.hpp"

#include <cstdint>
#include <stdexcept>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "format/TreeKeys.hpp"
#include "packed/PackRefusals.hpp"

namespace QVPack {
namespace {


// Copies the image record by record, with a stack of its own: the node
// records are nested as deep as the sections are.
class Swapper {
public:
    Swapper(std::string_view image, const std::vector<PayloadSwap>& swaps) : image_(image), swaps_(swaps) {}

    std::string run();

private:
    // A node record being copied. Its slots are its own value (0) and its
    // children (1 and on), whose payloads follow one another.
    struct CopiedRecord {
        std::size_t inRecord;
        std::size_t inArea;
        std::size_t outRecord;
        std::size_t outArea;
        std::size_t slots;
        std::size_t next;
        std::string_view name;  // the section's, for a refusal
    };

    void readNames();
    void openRecord(std::string_view name);
    void copyValue(const CopiedRecord& frame, std::size_t slot, std::uint32_t descriptor);
    void closeRecord();
    void storeEnd(const CopiedRecord& frame, std::size_t slot, int type);
    static std::size_t descriptorAt(std::size_t record, std::size_t slot) {
        return record + (slot == 0 ? kChildCountSize : kNodeHeaderSize + (slot - 1) * kChildRecordSize + 2);
    }
    std::string_view childName(const CopiedRecord& frame, std::size_t slot) const {
        const std::size_t record = frame.inRecord + kNodeHeaderSize + (slot - 1) * kChildRecordSize;
        return names_[loadLittleEndian<std::uint16_t>(image_.data() + record)];
    }

    std::string_view image_;
    const std::vector<PayloadSwap>& swaps_;
    std::size_t nextSwap_ = 0;
    std::vector<std::string_view> names_;
    std::size_t pos_ = kHeaderSize;
    std::string out_;
    std::vector<CopiedRecord> frames_;
};

std::string Swapper::run() {
    readNames();
    std::size_t grown = 0;
    for (const PayloadSwap& swap : swaps_) grown += swap.bytes.size();
    out_.reserve(image_.size() + grown);
    out_.assign(image_.substr(0, pos_));
    openRecord(kRootName);
    while (!frames_.empty()) {
        CopiedRecord& frame = frames_.back();
        if (frame.next == frame.slots) {
            closeRecord();
            continue;
        }
        const std::size_t slot = frame.next++;
        const std::uint32_t descriptor =
            loadLittleEndian<std::uint32_t>(image_.data() + descriptorAt(frame.inRecord, slot));
        if (descriptorType(descriptor) == TYPE_SECTION) {
            openRecord(slot == 0 ? frame.name : childName(frame, slot));
        } else {
            copyValue(frame, slot, descriptor);
        }
    }
    return std::move(out_);
}

void Swapper::readNames() {
    for (;;) {
        const std::size_t end = image_.find('\0', pos_);
        const std::string_view name = image_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (name.empty()) return;
        names_.push_back(name);
    }
}

void Swapper::openRecord(std::string_view name) {
    const std::size_t children = loadLittleEndian<std::uint16_t>(image_.data() + pos_);
    const std::size_t recordSize = kNodeHeaderSize + children * kChildRecordSize;
    frames_.push_back({pos_, pos_ + recordSize, out_.size(), out_.size() + recordSize, children + 1, 0, name});
    out_.append(image_.substr(pos_, recordSize));
    pos_ += recordSize;
}

void Swapper::copyValue(const CopiedRecord& frame, std::size_t slot, std::uint32_t descriptor) {
    const std::size_t length = descriptorEnd(descriptor) - (pos_ - frame.inArea);
    int type = descriptorType(descriptor);
    if (nextSwap_ < swaps_.size() && swaps_[nextSwap_].at == pos_ && swaps_[nextSwap_].size == length) {
        out_.append(swaps_[nextSwap_].bytes);
        type = swaps_[nextSwap_].type;
        ++nextSwap_;
    } else {
        out_.append(image_.substr(pos_, length));
    }
    pos_ += length;
    storeEnd(frame, slot, type);
}

void Swapper::closeRecord() {
    frames_.pop_back();
    if (!frames_.empty()) storeEnd(frames_.back(), frames_.back().next - 1, TYPE_SECTION);
}

void Swapper::storeEnd(const CopiedRecord& frame, std::size_t slot, int type) {
    const std::size_t end = out_.size() - frame.outArea;
    if (end > kMaxPayloadArea) throw std::runtime_error(valuesTooLarge(frame.name));
    storeLittleEndian(out_.data() + descriptorAt(frame.outRecord, slot),
                      makeDescriptor(type, static_cast<std::uint32_t>(end)));
}

}  // namespace

std::string swapPayloads(std::string_view image, const std::vector<PayloadSwap>& swaps) {
    return Swapper(image, swaps).run();
}

}  // namespace QVPack
