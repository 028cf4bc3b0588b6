#include "packed/ImageValues.hpp"

#include <functional>

#include "format/ByteOrder.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
#include "format/Layout.hpp"
#include "format/Values.hpp"

namespace QVPack {
namespace {

// The finaliser of splitmix64: every bit of the result depends on every
// bit of `x`.
constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9;
    x ^= x >> 27;
    x *= 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

// The digest of an element so far with one more attribute or child: the
// order of the children counts.
constexpr std::uint64_t withChild(std::uint64_t state, std::uint32_t key, std::uint64_t digest) {
    return mix(state * 0x9E3779B97F4A7C15 + mix(digest ^ (std::uint64_t{key} << 32 | key)));
}

// A value that unpacks as the placeholder text.
bool sealed(const LeafPayload& value) {
    return value.type == TYPE_ENCRYPTED_BLOB || (value.type == TYPE_STRING && value.bytes == kEncryptedText);
}

std::uint32_t floatAt(std::string_view payload, std::size_t i) {
    return loadLittleEndian<std::uint32_t>(payload.data() + i * kFloatSize);
}

std::uint64_t floatsDigest(std::string_view payload) {
    std::uint64_t digest = payload.size();
    for (std::size_t i = 0; i < payload.size() / kFloatSize; ++i) digest = mix(digest + floatTextKey(floatAt(payload, i)));
    return digest;
}

// Float by float: the same bits, or else the same text.
bool sameFloats(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size() / kFloatSize; ++i) {
        const std::uint32_t x = floatAt(a, i);
        const std::uint32_t y = floatAt(b, i);
        if (x != y && floatTextKey(x) != floatTextKey(y)) return false;
    }
    return true;
}

// The digest of a value alone, by what sameValue compares.
std::uint64_t valueDigest(const LeafPayload& value) {
    constexpr int kSealed = 100;
    if (sealed(value)) return mix(kSealed);
    std::uint64_t content = 0;
    switch (value.type) {
        case TYPE_INT: content = static_cast<std::uint64_t>(loadInteger(value.bytes)); break;
        case TYPE_FLOAT: content = floatsDigest(value.bytes); break;
        case TYPE_BOOL: content = value.bytes.empty() ? 0 : 1; break;
        default: content = std::hash<std::string_view>{}(value.bytes);
    }
    return mix(content ^ mix(static_cast<std::uint64_t>(value.type + 2)));
}

}  // namespace

bool sameValue(const LeafPayload& a, const LeafPayload& b) {
    if (a.type == b.type && a.bytes == b.bytes) return true;
    if (sealed(a) || sealed(b)) return sealed(a) && sealed(b);
    if (a.type != b.type) return false;
    switch (a.type) {
        case TYPE_INT: return loadInteger(a.bytes) == loadInteger(b.bytes);
        case TYPE_FLOAT: return sameFloats(a.bytes, b.bytes);
        case TYPE_BOOL: return a.bytes.empty() == b.bytes.empty();
        default: return false;
    }
}

// Builds the places as the decoder reads the image.
class ImageValues::Builder {
public:
    using Element = std::uint32_t;
    static constexpr LeafTexts kLeafTexts = LeafTexts::Places;

    Builder(std::vector<Place>& places, NameIds& names, std::size_t usableNames)
        : places_(places), names_(names), ids_(usableNames, UINT32_MAX) {}

    Element root() {
        places_.emplace_back().element = true;
        open_.push_back({0, kNoPlace});
        return 0;
    }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        const std::uint32_t place = add(keyOf(nameIndex, name, false), {kNoValue, {}});
        places_[place].element = true;
        open_.push_back({place, kNoPlace});
        return place;
    }
    void value(Element element, const LeafPayload& payload) { hold(places_[element], payload); }
    void leaf(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        add(keyOf(nameIndex, name, false), payload);
    }
    void attributes(Element) {}
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        add(keyOf(nameIndex, name, true), payload);
    }
    void startChildren(Element, bool) {}
    void close(Element) { open_.pop_back(); }

private:
    struct Open {
        std::uint32_t element;
        std::uint32_t last;  // its last child so far
    };

    static void hold(Place& place, const LeafPayload& payload) {
        place.data = payload.bytes.data();
        place.size = static_cast<std::uint32_t>(payload.bytes.size());
        place.type = static_cast<std::int8_t>(payload.type);
    }
    // A child of the innermost open element, with its value (or, for an
    // element, none yet).
    std::uint32_t add(std::uint32_t key, const LeafPayload& payload) {
        const auto place = static_cast<std::uint32_t>(places_.size());
        Place& added = places_.emplace_back();
        added.key = key;
        hold(added, payload);
        Open& parent = open_.back();
        if (parent.last == kNoPlace) {
            places_[parent.element].hasChildren = true;
        } else {
            places_[parent.last].next = place;
        }
        parent.last = place;
        return place;
    }
    std::uint32_t keyOf(std::uint16_t nameIndex, std::string_view name, bool attribute) {
        std::uint32_t& id = ids_[nameIndex];
        if (id == UINT32_MAX) id = names_.idOf(name);
        return stepKey(id, attribute);
    }

    std::vector<Place>& places_;
    NameIds& names_;
    std::vector<std::uint32_t> ids_;
    std::vector<Open> open_;
};

ImageValues::ImageValues(std::string_view image, NameIds& names, std::size_t expected) {
    places_.reserve(expected);
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    Builder builder(places_, names, decoder.usableNames());
    decoder.decodeRoot(builder);
}

std::uint64_t ImageValues::digest(std::uint32_t place) {
    if (!places_[place].hasChildren) return valueDigest(places_[place].value());
    if (digests_.empty()) digests_.resize(places_.size());
    return digests_[place] != 0 ? digests_[place] : subtreeDigest(place);
}

// Bottom-up with a stack of its own, for elements nested as deep as the
// format allows: each element's digest is stored as it is finished, so
// that no place is read twice.
std::uint64_t ImageValues::subtreeDigest(std::uint32_t element) {
    struct Pending {
        std::uint32_t element;
        std::uint32_t next;  // its next child to add
        std::uint64_t state;
    };
    std::vector<Pending> pending{{element, element + 1, valueDigest(places_[element].value())}};
    for (;;) {
        Pending& top = pending.back();
        if (top.next == kNoPlace) {
            const std::uint64_t done = top.state != 0 ? top.state : 1;
            digests_[top.element] = done;
            const std::uint32_t key = places_[top.element].key;
            pending.pop_back();
            if (pending.empty()) return done;
            pending.back().state = withChild(pending.back().state, key, done);
            continue;
        }
        const std::uint32_t child = top.next;
        const Place& place = places_[child];
        top.next = place.next;
        if (place.hasChildren && digests_[child] == 0) {
            pending.push_back({child, child + 1, valueDigest(place.value())});
        } else {
            top.state = withChild(top.state, place.key, place.hasChildren ? digests_[child] : valueDigest(place.value()));
        }
    }
}

}  // namespace QVPack
