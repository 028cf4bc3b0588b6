// Which child of an element of the previous file stands for each child of
// its counterpart in the new image, for the children that share a name:
// by content first, then by place. Within one name, a child is paired
// with the child at its index when both hold the same; then with the one
// child left that holds the same, where exactly one does; and, where both
// have as many children of the name, what is left is paired by index (an
// element edited in place). Where the counts differ, a content is paired
// only where both hold it as often (the k-th with the k-th); a child whose
// content the previous file holds as well but not as often is ambiguous:
// it is compared with the first that holds it, and nothing carries over
// from it. Every other child is new.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "packed/ImageValues.hpp"

namespace QVPack {

// A child of an element of the new image and the child of the previous
// file it is paired with.
struct ChildPair {
    std::uint32_t child;
    std::uint32_t counterpart;  // kNoPlace for none
    std::uint32_t occurrence;   // its index among its element's children of its key, from 1
    bool carries;               // encrypted values carry over from the counterpart (else it is only compared)
    bool identical = false;     // both hold the same, place for place
};

// An element of the new image and its counterpart, each with the end of
// its places (the element's and everything in it follow one another).
struct ElementPair {
    ChildPair pair;
    std::uint32_t end;
    std::uint32_t counterpartEnd;
};

class ChildPairing {
public:
    ChildPairing(ImageValues& fresh, ImageValues* previous) : fresh_(fresh), previous_(previous) {}

    // Appends a pair for each child of the element, in order, with the
    // children of its counterpart (none for kNoPlace); none carries where
    // the element's pair does not.
    void pair(const ElementPair& element, std::vector<ChildPair>& pairs);

private:
    // The children of one key of the element being paired, counted.
    struct KeyCount {
        std::uint32_t stamp = 0;  // the pairing it counts for
        std::uint32_t fresh = 0;
        std::uint32_t old = 0;
        std::uint32_t firstOld = kNoPlace;
        std::uint32_t group = 0;  // its group, where a key has more than one child on a side
    };
    // A child with its content's digest, in the order of its side.
    using Digested = std::pair<std::uint64_t, std::uint32_t>;

    // The children of one group (a key with more than one child on a
    // side), in groupFresh_ and groupOld_ from these.
    struct Group {
        std::uint32_t freshAt;
        std::uint32_t oldAt;
        std::uint32_t freshCount;
        std::uint32_t oldCount;
    };
    static bool byDigest(const Digested& a, const Digested& b) { return a.first < b.first; }

    KeyCount& count(std::uint32_t key);
    void countOld(std::uint32_t counterpart);
    void pairGroups(std::uint32_t counterpart, std::size_t first, std::vector<ChildPair>& pairs);
    void pairByIndexAndContent(const std::uint32_t* fresh, const std::uint32_t* old, std::size_t count,
                               std::vector<ChildPair>& pairs);
    void pairByContent(const std::uint32_t* fresh, const std::uint32_t* old, std::size_t freshCount,
                       std::size_t oldCount, std::vector<ChildPair>& pairs);
    void pairInPlace(const ChildPair& element, std::vector<ChildPair>& pairs);
    // Whether two children hold the same; `identical` where the places
    // were compared one by one and are.
    bool sameContent(std::uint32_t fresh, std::uint32_t old, bool& identical);
    bool sameSubtree(std::uint32_t fresh, std::uint32_t old);

    ImageValues& fresh_;
    ImageValues* previous_;
    std::vector<KeyCount> counts_;
    std::uint32_t stamp_ = 0;
    // The ends of the element being paired and of its counterpart.
    std::uint32_t freshEnd_ = 0;
    std::uint32_t oldEnd_ = 0;
    // Scratch of the groups being paired: positions of new children in
    // the pairs and places of old children, group by group; the indexes
    // within a group not paired at their index, the old ones of them
    // taken, and digests.
    std::vector<Group> groups_;
    std::vector<Group> cursors_;
    std::vector<std::uint32_t> groupFresh_;
    std::vector<std::uint32_t> groupOld_;
    std::vector<std::uint32_t> left_;
    std::vector<bool> taken_;
    std::vector<Digested> freshDigests_;
    std::vector<Digested> oldDigests_;
};

}  // namespace QVPack
