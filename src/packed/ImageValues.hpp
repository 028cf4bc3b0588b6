// The values of one packed image by place, in one array in document
// order: each element, then its attributes and children (and theirs),
// linked from one sibling to the next. Packing over the previous file
// reads both images so, to pair the children of an element with those of
// its counterpart by their content (packed/ChildPairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "packed/PackedDecoder.hpp"
#include "packed/PlaceWalk.hpp"

namespace QVPack {

constexpr std::uint32_t kNoPlace = UINT32_MAX;
constexpr int kNoValue = -1;

class ImageValues {
public:
    // 24 bytes a value: an image may hold millions.
    struct Place {
        const char* data = nullptr;  // the payload of a leaf's value, or of an element's own value
        std::uint32_t size = 0;
        std::uint32_t key = 0;          // its step's key
        std::uint32_t next = kNoPlace;  // its next sibling
        std::int8_t type = kNoValue;    // the section type of that value (kNoValue for none)
        bool element = false;           // an element with a record of its own, whose children follow it
        bool hasChildren = false;

        LeafPayload value() const { return {type, {data, size}}; }
    };

    // Decodes `image`, which must outlive the values; names go into
    // `names`. `expected`: how many places to make room for at once.
    ImageValues(std::string_view image, NameIds& names, std::size_t expected = 0);

    const Place& place(std::uint32_t index) const { return places_[index]; }
    std::uint32_t firstChild(std::uint32_t element) const {
        return places_[element].hasChildren ? element + 1 : kNoPlace;
    }

    // A digest of what a place holds as its XML form shows it: its value
    // (see sameValue) and, in order, the key and digest of each attribute
    // and child. A leaf and an element with the same value and nothing
    // in it have the same digest. Computed once a place, when first asked.
    std::uint64_t digest(std::uint32_t place);
    bool hasDigest(std::uint32_t place) const { return !digests_.empty() && digests_[place] != 0; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(places_.size()); }

private:
    class Builder;

    std::uint64_t subtreeDigest(std::uint32_t element);

    std::vector<Place> places_;
    std::vector<std::uint64_t> digests_;  // of elements with children, by place (0: not yet made)
};

// Whether two values read the same in the XML form: an encrypted value
// and the placeholder text that stands for it are the same, integers of
// any width with one value, lists of floats that unpack as the same text,
// and booleans that are both true or both false.
bool sameValue(const LeafPayload& a, const LeafPayload& b);

}  // namespace QVPack
