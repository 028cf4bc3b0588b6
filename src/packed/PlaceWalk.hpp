// The places of values in a packed file, as its XML form shows them: the
// path of names from the root element, each step with its index among the
// children of its parent that have its name (the k-th child named "item"
// of an element stands where the k-th child named "item" of the element
// in that place of another file stands). A walk's sink (a PackedDecoder
// sink of LeafTexts::Places) keeps the steps of the open elements in a
// PlaceTrail, which counts each step's index and makes the text of a path
// only when one is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QVPack {

// Names by their bytes, over the files of one comparison: a name index
// belongs to one file's string table, which may even hold a name twice.
// The names' bytes must outlive the table.
class NameIds {
public:
    std::uint32_t idOf(std::string_view name);
    std::string_view text(std::uint32_t id) const { return texts_[id]; }

private:
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<std::string_view> texts_;
};

// A step from an element to one of its children or attributes: the
// name's id as an element's or an attribute's (attributes are named apart
// from child elements), and its index among its parent's children of that
// key, from 1.
struct Step {
    std::uint32_t key;
    std::uint32_t occurrence;

    std::uint32_t nameId() const { return key >> 1; }
    bool attribute() const { return (key & 1) != 0; }
};
constexpr std::uint32_t stepKey(std::uint32_t nameId, bool attribute) { return nameId << 1 | (attribute ? 1u : 0u); }

// How many children of each key each open element has had so far, in one
// count per key: an element that opens takes over the counts it uses and
// gives them back as it closes, so that a step costs the same whatever
// the nesting, and nothing is allocated per element.
class Occurrences {
public:
    void open() { frames_.push_back({serials_++, saved_.size()}); }
    // The index of the next child of `key` in the innermost open element.
    std::uint32_t next(std::uint32_t key);
    void close();

private:
    static constexpr std::uint32_t kNoOwner = UINT32_MAX;
    struct Count {
        std::uint32_t owner = kNoOwner;  // the serial of the element it counts for
        std::uint32_t count = 0;
    };
    struct Saved {
        std::uint32_t key;
        Count count;
    };
    // An open element: its serial, and where the counts it saved begin.
    struct ElementMark {
        std::uint32_t serial;
        std::size_t savedMark;
    };
    std::vector<Count> counts_;
    std::vector<Saved> saved_;
    std::vector<ElementMark> frames_;
    std::uint32_t serials_ = 0;
};

// The place of a walk through one file: the steps of the open elements
// below the root.
class PlaceTrail {
public:
    // `usableNames`: how many names the file's child records can refer to.
    PlaceTrail(NameIds& names, std::size_t usableNames);

    // The step to the next child (or attribute) of the innermost open element.
    Step step(std::uint16_t nameIndex, std::string_view name, bool attribute);
    // The element that `step` leads to opens, and closes.
    void enter(Step step) {
        open_.push_back(step);
        occurrences_.open();
    }
    void leave() {
        open_.pop_back();
        occurrences_.close();
    }
    bool atRoot() const { return open_.empty(); }

    // "root/items/item[3]": the innermost open element's path, and that of
    // a value one step below it ("root/items/item[3]/@id" for an attribute).
    std::string path() const;
    std::string path(Step last) const;

private:
    void appendStep(std::string& path, Step step) const;

    NameIds& names_;
    std::vector<std::uint32_t> ids_;  // by name index, once known
    Occurrences occurrences_;
    std::vector<Step> open_;
};

}  // namespace QVPack
