#include "stream/SectionStore.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "format/ByteOrder.hpp"
#include "io/HugePages.hpp"
#include "format/Layout.hpp"

namespace QVPack {
namespace {

// A buffer that holds more than an eighth beyond its bytes is trimmed
// before it is kept.
void trim(std::string& bytes) {
    if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
}

// Reads the store's chunks backwards, piece by piece, releasing each
// chunk once it is passed and no open section's node record lies in it.
class BackwardReader {
public:
    explicit BackwardReader(std::vector<std::string>& chunks)
        : chunks_(chunks), pins_(chunks.size(), 0), chunk_(chunks.size() - 1), at_(chunks.back().size()) {}

    // The `size` bytes in front of the last piece read, which lie in one
    // chunk.
    const char* piece(std::size_t size) {
        reachPiece();
        at_ -= size;
        return chunks_[chunk_].data() + at_;
    }

    // Copies the `size` bytes in front of the last piece read to end at
    // `out`: the values of consecutive leaves, which may lie in more than
    // one chunk.
    void copyBack(char* out, std::size_t size) {
        while (size > 0) {
            reachPiece();
            const std::size_t take = std::min(size, at_);
            at_ -= take;
            out -= take;
            size -= take;
            std::memcpy(out, chunks_[chunk_].data() + at_, take);
        }
    }

    // The node record in front of the last piece read, kept until unpin():
    // where its records begin, its child count and own descriptor.
    const char* nodeRecord(std::size_t& count, std::uint32_t& own, std::size_t& chunk) {
        reachPiece();
        const char* tail = chunks_[chunk_].data() + at_ - kNodeHeaderSize;
        count = loadLittleEndian<std::uint16_t>(tail);
        own = loadLittleEndian<std::uint32_t>(tail + kChildCountSize);
        const char* records = piece(kChildRecordSize * count + descriptorEnd(own) + kNodeHeaderSize);
        chunk = chunk_;
        ++pins_[chunk];
        return records;
    }

    void unpin(std::size_t chunk) {
        if (--pins_[chunk] == 0 && chunk != chunk_) release(chunk);
    }

private:
    // Pieces never span chunks: one that ends at a chunk's start is the
    // last of an earlier chunk.
    void reachPiece() {
        while (at_ == 0) {
            if (pins_[chunk_] == 0) release(chunk_);
            at_ = chunks_[--chunk_].size();
        }
    }

    void release(std::size_t chunk) { std::string().swap(chunks_[chunk]); }

    std::vector<std::string>& chunks_;
    std::vector<std::uint32_t> pins_;  // open sections' node records in each chunk
    std::size_t chunk_;
    std::size_t at_;
};

// A section whose children are being written, from its last.
struct OpenSection {
    const char* records;
    std::size_t count;
    std::uint32_t own;
    std::size_t chunk;
    std::size_t next;  // children still to write

    std::uint32_t descriptor(std::size_t i) const {
        return loadLittleEndian<std::uint32_t>(records + kChildRecordSize * i + 2);
    }
    bool isSection(std::size_t i) const { return descriptorType(descriptor(i)) == TYPE_SECTION; }
    std::uint32_t end(std::size_t i) const { return descriptorEnd(descriptor(i)); }
    // Where the payload of child `i` begins, counted as its end is.
    std::uint32_t start(std::size_t i) const { return i == 0 ? descriptorEnd(own) : end(i - 1); }
    // Where the run of leaves that ends before child `i` begins: just
    // after the last section before `i`, or at the first child.
    std::size_t leafRunStart(std::size_t i) const {
        const char* record = records + kChildRecordSize * i;
        while (record != records) {
            const char* before = record - kChildRecordSize;
            if (descriptorType(loadLittleEndian<std::uint32_t>(before + 2)) == TYPE_SECTION) break;
            record = before;
        }
        return static_cast<std::size_t>(record - records) / kChildRecordSize;
    }
};

}  // namespace

// Room that the last chunk does not have: a new chunk, or a large piece's
// own buffer.
std::string& SectionStore::newRoom(std::size_t bound) {
    if (isLarge(bound)) return large_;
    std::string& chunk = chunks_.emplace_back();
    chunk.reserve(kChunk);
    adviseHugePages(chunk.data(), chunk.capacity());
    small_ = &chunk;
    smallCapacity_ = chunk.capacity();
    return chunk;
}

void SectionStore::push(std::string& piece) {
    if (piece.size() > kLargePiece) return pushLarge(piece);
    room(piece.size()) += piece;
}

void SectionStore::clear() {
    chunks_ = {};
    large_ = {};
    small_ = nullptr;
}

void SectionStore::pushLarge(std::string& piece) {
    closeSmall();
    trim(piece);
    chunks_.push_back(std::move(piece));
    piece = std::string();
}

// The chunk that took small pieces takes no more, and gives up the room
// it has left: the pieces that follow come after the large one.
void SectionStore::closeSmall() {
    if (small_ == nullptr) return;
    small_ = nullptr;
    trim(chunks_.back());
}

void SectionStore::writeImage(char* image, std::size_t size, const std::vector<std::uint16_t>& sortedIndex) {
    BackwardReader reader(chunks_);
    char* out = image + size;
    std::vector<OpenSection> open;
    const auto enter = [&] {
        OpenSection& section = open.emplace_back();
        section.records = reader.nodeRecord(section.count, section.own, section.chunk);
        section.next = section.count;
    };
    enter();
    while (!open.empty()) {
        OpenSection& section = open.back();
        if (section.next == 0) {
            // Its children are written: its node record goes in front of
            // them, its records and own value as they are stored, then each
            // record's name index sorted.
            const std::size_t recordsSize = kChildRecordSize * section.count;
            out -= recordsSize + descriptorEnd(section.own);
            std::memcpy(out, section.records, recordsSize + descriptorEnd(section.own));
            for (char* record = out; record != out + recordsSize; record += kChildRecordSize) {
                storeLittleEndian(record, sortedIndex[loadLittleEndian<std::uint16_t>(record)]);
            }
            out -= kNodeHeaderSize;
            storeLittleEndian(out, static_cast<std::uint16_t>(section.count));
            storeLittleEndian(out + kChildCountSize, section.own);
            reader.unpin(section.chunk);
            open.pop_back();
            continue;
        }
        const std::size_t last = --section.next;
        if (section.isSection(last)) {
            enter();
            continue;
        }
        // The leaves in front of it up to a section lie together in the
        // store, as in the image.
        section.next = section.leafRunStart(section.next);
        const std::size_t values = section.end(last) - section.start(section.next);
        reader.copyBack(out, values);
        out -= values;
    }
}

}  // namespace QVPack
