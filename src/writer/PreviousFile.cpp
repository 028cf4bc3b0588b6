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

constexpr std::uint32_t kNoNode = UINT32_MAX;
constexpr int kNoValue = -1;

// A value of the previous file: its section type (kNoValue for none) and
// its payload, which lies in the previous file's image.
struct OldValue {
    int type = kNoValue;
    std::string_view bytes;
};

OldValue oldValue(const LeafPayload& payload) { return {payload.type, payload.bytes}; }

// The previous file's values as a tree of places: each element's own
// value and its children and attributes in the order they stand.
class PreviousValues {
public:
    struct Child {
        std::uint32_t key;   // its step's key
        std::uint32_t node;  // the element it is, or kNoNode for a leaf
        OldValue value;      // a leaf's value
    };
    struct Node {
        std::uint32_t first = 0;  // its children in children_
        std::uint32_t count = 0;
        OldValue own;
    };

    PreviousValues(std::string_view image, NameIds& names);

    const Node& node(std::uint32_t index) const { return nodes_[index]; }
    const Child& child(const Node& node, std::uint32_t i) const { return children_[node.first + i]; }
    // The `occurrence`-th child of `key` of the element, or nullptr.
    const Child* find(std::uint32_t node, std::uint32_t key, std::uint32_t occurrence);
    // A value's own value if it is an element, or its value if a leaf.
    OldValue valueOf(const Child& child) const { return child.node == kNoNode ? child.value : nodes_[child.node].own; }

private:
    class Builder;

    std::vector<Node> nodes_;
    std::vector<Child> children_;
    // The children of an element by key, where a lookup has needed them.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> byKey_;
};

// Builds the tree as the decoder reads the previous file: the children of
// the open elements wait, one list a level, until their element closes.
class PreviousValues::Builder {
public:
    using Element = std::uint32_t;
    static constexpr LeafTexts kLeafTexts = LeafTexts::Places;

    Builder(PreviousValues& values, NameIds& names, std::size_t usableNames)
        : values_(values), names_(names), ids_(usableNames, UINT32_MAX) {}

    Element root() { return open(); }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        const std::uint32_t key = keyOf(nameIndex, name, false);
        const std::uint32_t node = open();
        pending_[open_.size() - 2].push_back({key, node, {}});
        return node;
    }
    void value(Element element, const LeafPayload& payload) { values_.nodes_[element].own = oldValue(payload); }
    void leaf(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        pending_[open_.size() - 1].push_back({keyOf(nameIndex, name, false), kNoNode, oldValue(payload)});
    }
    void attributes(Element) {}
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        pending_[open_.size() - 1].push_back({keyOf(nameIndex, name, true), kNoNode, oldValue(payload)});
    }
    void head(Element, bool) {}
    void close(Element element) {
        std::vector<Child>& children = pending_[open_.size() - 1];
        Node& node = values_.nodes_[element];
        node.first = static_cast<std::uint32_t>(values_.children_.size());
        node.count = static_cast<std::uint32_t>(children.size());
        values_.children_.insert(values_.children_.end(), children.begin(), children.end());
        children.clear();
        open_.pop_back();
    }

private:
    std::uint32_t open() {
        const auto node = static_cast<std::uint32_t>(values_.nodes_.size());
        values_.nodes_.emplace_back();
        open_.push_back(node);
        if (pending_.size() < open_.size()) pending_.emplace_back();
        return node;
    }
    std::uint32_t keyOf(std::uint16_t nameIndex, std::string_view name, bool attribute) {
        std::uint32_t& id = ids_[nameIndex];
        if (id == UINT32_MAX) id = names_.idOf(name);
        return stepKey(id, attribute);
    }

    PreviousValues& values_;
    NameIds& names_;
    std::vector<std::uint32_t> ids_;
    std::vector<std::uint32_t> open_;
    std::vector<std::vector<Child>> pending_;
};

PreviousValues::PreviousValues(std::string_view image, NameIds& names) {
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    Builder builder(*this, names, decoder.usableNames());
    decoder.decodeRoot(builder);
}

const PreviousValues::Child* PreviousValues::find(std::uint32_t index, std::uint32_t key, std::uint32_t occurrence) {
    const Node& node = nodes_[index];
    auto [at, added] = byKey_.try_emplace(index);
    std::vector<std::uint32_t>& order = at->second;
    const auto keyAt = [&](std::uint32_t i) { return children_[node.first + i].key; };
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return keyAt(a) < keyAt(b); };
    if (added) {
        order.resize(node.count);
        for (std::uint32_t i = 0; i < node.count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), before);
    }
    const auto first = std::partition_point(order.begin(), order.end(), [&](std::uint32_t i) { return keyAt(i) < key; });
    const auto last = std::partition_point(first, order.end(), [&](std::uint32_t i) { return keyAt(i) == key; });
    const auto count = static_cast<std::size_t>(last - first);
    return occurrence <= count ? &children_[node.first + first[occurrence - 1]] : nullptr;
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
        open_.push_back({previous_ != nullptr ? 0 : kNoNode, {}, 0, true});
        return 0;
    }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        const Step step = trail_.step(nameIndex, name, false);
        const PreviousValues::Child* old = match(step);
        if (old == nullptr) {
            open_.push_back({kNoNode, {}, 0, true});
        } else {
            open_.push_back({old->node, old->node == kNoNode ? old->value : OldValue{}, 0, true});
        }
        trail_.enter(step);
        return 0;
    }
    void value(Element, const LeafPayload& payload) {
        const Open& element = open_.back();
        const bool sections = element.node != kNoNode;
        const OldValue old = sections ? previous_->node(element.node).own : element.leaf;
        const bool compared = sections && !payload.bytes.empty() && !old.bytes.empty();
        see(payload, old, compared, [this] { return trail_.path(); });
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
    // An open element of the new image, and what stands at its place in
    // the previous file: an element (node), a leaf's value, or nothing.
    struct Open {
        std::uint32_t node;
        OldValue leaf;
        std::uint32_t cursor;  // the counterpart's next child, while aligned
        bool aligned;
    };

    const PreviousValues::Child* match(Step step) {
        Open& element = open_.back();
        if (element.node == kNoNode) return nullptr;
        if (element.aligned) {
            const PreviousValues::Node& node = previous_->node(element.node);
            if (element.cursor < node.count && previous_->child(node, element.cursor).key == step.key) {
                return &previous_->child(node, element.cursor++);
            }
            element.aligned = false;
        }
        return previous_->find(element.node, step.key, step.occurrence);
    }
    void seeLeaf(Step step, const LeafPayload& payload) {
        const PreviousValues::Child* old = match(step);
        const OldValue value = old != nullptr ? previous_->valueOf(*old) : OldValue{};
        see(payload, value, old != nullptr && old->node == kNoNode, [&] { return trail_.path(step); });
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
void readPrevious(const std::string& path, std::string& image, std::optional<PreviousValues>& values,
                  NameIds& names) {
    try {
        image = readPackedFile(path);
        values.emplace(image, names);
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

}  // namespace

TypeChangeRefusal::TypeChangeRefusal(std::vector<TypeChange> changes)
    : std::runtime_error(typeChangeMessage(changes)), changes_(std::move(changes)) {}

std::string checkedImage(std::string image, const PackChecks& checks) {
    NameIds names;
    std::string previousImage;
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
