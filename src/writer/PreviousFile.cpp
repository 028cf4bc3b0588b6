#include "writer/PreviousFile.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "format/Files.hpp"
#include "format/Layout.hpp"
#include "format/Values.hpp"
#include "reader/PackedDecoder.hpp"
#include "reader/PlaceWalk.hpp"
#include "writer/PayloadSwap.hpp"

namespace QVPack {
namespace {

constexpr std::uint32_t kNoPlace = UINT32_MAX;
constexpr int kNoValue = -1;

// A value of the previous file: its section type (kNoValue for none) and
// its payload, which lies in the previous file's image.
struct OldValue {
    int type = kNoValue;
    std::string_view bytes;
};

// The previous file's values by place, in one array in document order:
// each element, then its attributes and children (and theirs), linked
// from one sibling to the next.
class PreviousValues {
public:
    // 24 bytes a value: the previous file may hold millions.
    struct Place {
        const char* data = nullptr;  // the payload of a leaf's value, or of an element's own value
        std::uint32_t size = 0;
        std::uint32_t key = 0;          // its step's key
        std::uint32_t next = kNoPlace;  // its next sibling
        std::int8_t type = kNoValue;
        bool element = false;  // an element with a record of its own, whose children follow it
        bool hasChildren = false;

        OldValue value() const { return {type, {data, size}}; }
    };

    PreviousValues(std::string_view image, NameIds& names);

    const Place& place(std::uint32_t index) const { return places_[index]; }
    std::uint32_t firstChild(std::uint32_t element) const {
        return places_[element].hasChildren ? element + 1 : kNoPlace;
    }
    // The `occurrence`-th child of `key` of the element, or kNoPlace.
    std::uint32_t find(std::uint32_t element, std::uint32_t key, std::uint32_t occurrence);

private:
    class Builder;

    std::vector<Place> places_;
    // The children of an element by key, where a lookup has needed them.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> byKey_;
};

// Builds the places as the decoder reads the previous file.
class PreviousValues::Builder {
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
    void head(Element, bool) {}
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

PreviousValues::PreviousValues(std::string_view image, NameIds& names) {
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    Builder builder(places_, names, decoder.usableNames());
    decoder.decodeRoot(builder);
}

std::uint32_t PreviousValues::find(std::uint32_t element, std::uint32_t key, std::uint32_t occurrence) {
    auto [at, added] = byKey_.try_emplace(element);
    std::vector<std::uint32_t>& order = at->second;
    const auto keyAt = [this](std::uint32_t place) { return places_[place].key; };
    if (added) {
        for (std::uint32_t child = firstChild(element); child != kNoPlace; child = places_[child].next) {
            order.push_back(child);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keyAt(a) < keyAt(b); });
    }
    const auto first = std::partition_point(order.begin(), order.end(), [&](std::uint32_t i) { return keyAt(i) < key; });
    const auto last = std::partition_point(first, order.end(), [&](std::uint32_t i) { return keyAt(i) == key; });
    return occurrence <= static_cast<std::size_t>(last - first) ? first[occurrence - 1] : kNoPlace;
}

// Walks the new image beside the previous file's values, element by
// element: the children of an element are matched with those of its
// counterpart in the order they stand for as long as their keys agree,
// and by key and index from the first that does not.
class NewImageSink {
public:
    using Element = std::uint32_t;
    static constexpr LeafTexts kLeafTexts = LeafTexts::Places;

    struct Outcome {
        std::vector<PayloadSwap> swaps;
        std::vector<TypeChange> changes;
        std::vector<Note> notes;
    };

    NewImageSink(std::string_view image, PreviousValues* previous, NameIds& names, std::size_t usableNames,
                 const PackChecks& checks)
        : image_(image), previous_(previous), checks_(checks), trail_(names, usableNames) {}

    Outcome& outcome() { return outcome_; }

    Element root() {
        open(previous_ != nullptr ? 0 : kNoPlace);
        return 0;
    }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        const Step step = trail_.step(nameIndex, name, false);
        open(match(step));
        trail_.enter(step);
        return 0;
    }
    void value(Element, const LeafPayload& payload) {
        const std::uint32_t counterpart = open_.back().counterpart;
        const PreviousValues::Place* old = counterpart != kNoPlace ? &previous_->place(counterpart) : nullptr;
        const OldValue value = old != nullptr ? old->value() : OldValue{};
        const bool compared = old != nullptr && old->element && !payload.bytes.empty() && !value.bytes.empty();
        see(payload, value, compared, [this] { return trail_.path(); });
    }
    void leaf(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        seeLeaf(trail_.step(nameIndex, name, false), payload);
    }
    void attributes(Element) {}
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        seeLeaf(trail_.step(nameIndex, name, true), payload);
    }
    void head(Element, bool) {}
    void close(Element) {
        open_.pop_back();
        if (!open_.empty()) trail_.leave();
    }

private:
    // An open element of the new image, and the place of the previous
    // file that stands where it does (an element or a leaf), if any.
    struct Open {
        std::uint32_t counterpart;
        std::uint32_t cursor;  // the counterpart's next child, while aligned
        bool aligned;
    };

    void open(std::uint32_t counterpart) {
        const bool element = counterpart != kNoPlace && previous_->place(counterpart).element;
        open_.push_back({counterpart, element ? previous_->firstChild(counterpart) : kNoPlace, element});
    }
    std::uint32_t match(Step step) {
        Open& element = open_.back();
        if (element.counterpart == kNoPlace || !previous_->place(element.counterpart).element) return kNoPlace;
        if (element.aligned) {
            const std::uint32_t cursor = element.cursor;
            if (cursor != kNoPlace && previous_->place(cursor).key == step.key) {
                element.cursor = previous_->place(cursor).next;
                return cursor;
            }
            element.aligned = false;
        }
        return previous_->find(element.counterpart, step.key, step.occurrence);
    }
    void seeLeaf(Step step, const LeafPayload& payload) {
        const std::uint32_t counterpart = match(step);
        const PreviousValues::Place* old = counterpart != kNoPlace ? &previous_->place(counterpart) : nullptr;
        see(payload, old != nullptr ? old->value() : OldValue{}, old != nullptr && !old->element,
            [&] { return trail_.path(step); });
    }
    // One value of the new image beside the previous file's value at its
    // place; `compared`: whether a change of their types counts.
    template <class Path>
    void see(const LeafPayload& payload, const OldValue& old, bool compared, const Path& path) {
        const bool placeholder = payload.type == TYPE_STRING && payload.bytes == kEncryptedText;
        if (placeholder && old.type == TYPE_ENCRYPTED_BLOB) {
            const auto at = static_cast<std::size_t>(payload.bytes.data() - image_.data());
            outcome_.swaps.push_back({at, payload.bytes.size(), TYPE_ENCRYPTED_BLOB, old.bytes});
            note(NoteKind::Carried, path);
            return;
        }
        if (placeholder) note(NoteKind::Placeholder, path);
        if (checks_.keepTypes && compared && old.type != payload.type) {
            outcome_.changes.push_back({path(), old.type, payload.type});
        }
    }
    template <class Path>
    void note(NoteKind kind, const Path& path) {
        if (checks_.notes != nullptr) outcome_.notes.push_back({kind, path()});
    }

    std::string_view image_;
    PreviousValues* previous_;
    const PackChecks& checks_;
    PlaceTrail trail_;
    std::vector<Open> open_;
    Outcome outcome_;
};

// Reads the previous file into `image` and its values into `values`; a
// refusal names the previous file.
void readPrevious(const std::string& path, ByteImage& image, std::optional<PreviousValues>& values,
                  NameIds& names) {
    try {
        image = readPackedImage(path);
        values.emplace(image.view(), names);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("The previous packed file: ") + error.what());
    }
}

std::string typeChangeMessage(const std::vector<TypeChange>& changes) {
    const TypeChange& first = changes.front();
    std::string message = "A value would change its type: " + first.path + ": " + typeName(first.oldType) + " to " +
                          typeName(first.newType);
    if (changes.size() > 1) message += " (and " + std::to_string(changes.size() - 1) + " more)";
    return message;
}

// Without a previous file, only placeholders are looked for: an image
// that does not hold the placeholder's text anywhere has none, and one
// search of its bytes costs far less than walking its values.
bool mayHoldPlaceholders(std::string_view image) { return image.find(kEncryptedText) != std::string_view::npos; }

}  // namespace

TypeChangeRefusal::TypeChangeRefusal(std::vector<TypeChange> changes)
    : std::runtime_error(typeChangeMessage(changes)), changes_(std::move(changes)) {}

std::string checkedImage(std::string image, const PackChecks& checks) {
    if (checks.previous == nullptr && !mayHoldPlaceholders(image)) return image;
    NameIds names;
    ByteImage previousImage;
    std::optional<PreviousValues> previous;
    if (checks.previous != nullptr) readPrevious(*checks.previous, previousImage, previous, names);
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    NewImageSink sink(image, previous ? &*previous : nullptr, names, decoder.usableNames(), checks);
    decoder.decodeRoot(sink);
    NewImageSink::Outcome& outcome = sink.outcome();
    if (!outcome.changes.empty()) throw TypeChangeRefusal(std::move(outcome.changes));
    if (!outcome.swaps.empty()) image = swapPayloads(image, outcome.swaps);
    if (checks.notes != nullptr) {
        checks.notes->insert(checks.notes->end(), std::make_move_iterator(outcome.notes.begin()),
                             std::make_move_iterator(outcome.notes.end()));
    }
    return image;
}

}  // namespace QVPack
