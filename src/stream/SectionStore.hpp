// The packed bytes that the streaming packer has made, kept in the order
// it makes them: each leaf value as its element closes, and each
// section's node record (its child records and own value, then its child
// count and own descriptor, so that it is read from its end) as the
// section closes, after everything below it. Read backwards, that order is
// the packed image's order backwards, each node record aside: the image is
// written from its end, and the store holds nothing but bytes the image
// holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QVPack {

class SectionStore {
public:
    // The string to make a piece of at most `bound` bytes in, at its end;
    // keep() keeps it. A small piece is made in place in the store.
    std::string& room(std::size_t bound) {
        if (small_ != nullptr && !isLarge(bound) && small_->size() + bound <= smallCapacity_) return *small_;
        return newRoom(bound);
    }
    // Whether a piece of `bound` bytes at most is made in a buffer of its
    // own, which should be given its room at once.
    static bool isLarge(std::size_t bound) { return bound > kLargePiece; }
    // Keeps the piece made in room()'s string.
    void keep() {
        if (!large_.empty()) pushLarge(large_);
    }
    // Keeps `piece`: a small one is copied, a large one's buffer taken.
    void push(std::string& piece);
    // Forgets everything kept.
    void clear();

    // Writes the image's root record and all below it into the `size`
    // bytes at `image`, from their end, releasing the store as it goes.
    // Each record's name index `i` becomes `sortedIndex[i]`.
    void writeImage(char* image, std::size_t size, const std::vector<std::uint16_t>& sortedIndex);

private:
    // Small pieces are packed into chunks of this size, so that the store
    // grows without copying; a larger piece keeps a buffer of its own, in
    // the order of the others.
    static constexpr std::size_t kChunk = 1 << 22;
    static constexpr std::size_t kLargePiece = kChunk / 16;

    std::string& newRoom(std::size_t bound);
    void pushLarge(std::string& piece);
    void closeSmall();

    std::vector<std::string> chunks_;
    // The last chunk while it takes small pieces, else none, and the room
    // it was given (which the pieces, each within its bound, never pass).
    std::string* small_ = nullptr;
    std::size_t smallCapacity_ = 0;
    std::string large_;       // a large piece being made
};

}  // namespace QVPack
