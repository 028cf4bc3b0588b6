#include "packed/ChildPairs.hpp"

#include <algorithm>

namespace QVPack {

void ChildPairing::pair(const ElementPair& element, std::vector<ChildPair>& pairs) {
    const ChildPair& own = element.pair;
    if (own.identical) return pairInPlace(own, pairs);
    const std::size_t first = pairs.size();
    ++stamp_;
    for (std::uint32_t child = fresh_.firstChild(own.child); child != kNoPlace; child = fresh_.place(child).next) {
        pairs.push_back({child, kNoPlace, ++count(fresh_.place(child).key).fresh, own.carries});
    }
    if (own.counterpart == kNoPlace || !previous_->place(own.counterpart).element) return;
    freshEnd_ = element.end;
    oldEnd_ = element.counterpartEnd;
    countOld(own.counterpart);
    bool grouped = false;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const KeyCount& key = count(fresh_.place(pairs[i].child).key);
        if (key.fresh == 1 && key.old == 1) {
            pairs[i].counterpart = key.firstOld;
        } else {
            grouped |= key.old > 0;
        }
    }
    if (grouped) pairGroups(own.counterpart, first, pairs);
}

// Elements that hold the same, place for place: each child with the one
// at its place.
void ChildPairing::pairInPlace(const ChildPair& element, std::vector<ChildPair>& pairs) {
    ++stamp_;
    for (std::uint32_t child = fresh_.firstChild(element.child); child != kNoPlace;
         child = fresh_.place(child).next) {
        pairs.push_back({child, element.counterpart + (child - element.child),
                         ++count(fresh_.place(child).key).fresh, element.carries, true});
    }
}

ChildPairing::KeyCount& ChildPairing::count(std::uint32_t key) {
    if (key >= counts_.size()) counts_.resize(std::size_t{key} * 2 + 2);
    KeyCount& count = counts_[key];
    if (count.stamp != stamp_) count = {stamp_, 0, 0, kNoPlace, 0};
    return count;
}

void ChildPairing::countOld(std::uint32_t counterpart) {
    for (std::uint32_t child = previous_->firstChild(counterpart); child != kNoPlace;
         child = previous_->place(child).next) {
        KeyCount& key = count(previous_->place(child).key);
        if (key.old++ == 0) key.firstOld = child;
    }
}

// The keys with more than one child on a side and some in the previous
// file, each a group: their children sorted by group (keeping their order
// within it), then each group paired.
void ChildPairing::pairGroups(std::uint32_t counterpart, std::size_t first, std::vector<ChildPair>& pairs) {
    groups_.clear();
    std::uint32_t freshTotal = 0;
    std::uint32_t oldTotal = 0;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        KeyCount& key = count(fresh_.place(pairs[i].child).key);
        if (key.group != 0 || key.old == 0 || (key.fresh == 1 && key.old == 1)) continue;
        groups_.push_back({freshTotal, oldTotal, key.fresh, key.old});
        key.group = static_cast<std::uint32_t>(groups_.size());
        freshTotal += key.fresh;
        oldTotal += key.old;
    }
    groupFresh_.resize(freshTotal);
    groupOld_.resize(oldTotal);
    cursors_ = groups_;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const KeyCount& key = count(fresh_.place(pairs[i].child).key);
        if (key.group != 0) groupFresh_[cursors_[key.group - 1].freshAt++] = static_cast<std::uint32_t>(i);
    }
    for (std::uint32_t child = previous_->firstChild(counterpart); child != kNoPlace;
         child = previous_->place(child).next) {
        const KeyCount& key = count(previous_->place(child).key);
        if (key.group != 0) groupOld_[cursors_[key.group - 1].oldAt++] = child;
    }
    for (const Group& group : groups_) {
        const std::uint32_t* fresh = groupFresh_.data() + group.freshAt;
        const std::uint32_t* old = groupOld_.data() + group.oldAt;
        if (group.freshCount == group.oldCount) {
            pairByIndexAndContent(fresh, old, group.freshCount, pairs);
        } else {
            pairByContent(fresh, old, group.freshCount, group.oldCount, pairs);
        }
    }
}

// As many children on both sides: the same content at the same index,
// then the one left with the same content, then the rest in order.
void ChildPairing::pairByIndexAndContent(const std::uint32_t* fresh, const std::uint32_t* old, std::size_t count,
                                         std::vector<ChildPair>& pairs) {
    left_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        ChildPair& pair = pairs[fresh[i]];
        if (sameContent(pair.child, old[i], pair.identical)) {
            pair.counterpart = old[i];
        } else {
            left_.push_back(i);
        }
    }
    if (left_.empty()) return;
    oldDigests_.clear();
    for (const std::uint32_t i : left_) oldDigests_.push_back({previous_->digest(old[i]), i});
    std::sort(oldDigests_.begin(), oldDigests_.end());
    taken_.assign(count, false);
    for (const std::uint32_t i : left_) {
        const auto [from, to] = std::equal_range(oldDigests_.begin(), oldDigests_.end(),
                                                 Digested{fresh_.digest(pairs[fresh[i]].child), 0}, byDigest);
        if (to - from != 1 || taken_[from->second]) continue;
        pairs[fresh[i]].counterpart = old[from->second];
        taken_[from->second] = true;
    }
    std::size_t next = 0;
    for (const std::uint32_t i : left_) {
        ChildPair& pair = pairs[fresh[i]];
        if (pair.counterpart != kNoPlace) continue;
        while (taken_[left_[next]]) ++next;
        pair.counterpart = old[left_[next++]];
    }
}

// Other counts: a content that both sides hold as often is paired in
// order; one that the previous file holds otherwise often is compared
// with its first.
void ChildPairing::pairByContent(const std::uint32_t* fresh, const std::uint32_t* old, std::size_t freshCount,
                                 std::size_t oldCount, std::vector<ChildPair>& pairs) {
    freshDigests_.clear();
    oldDigests_.clear();
    for (std::uint32_t i = 0; i < freshCount; ++i) freshDigests_.push_back({fresh_.digest(pairs[fresh[i]].child), i});
    for (std::uint32_t i = 0; i < oldCount; ++i) oldDigests_.push_back({previous_->digest(old[i]), i});
    std::sort(freshDigests_.begin(), freshDigests_.end());
    std::sort(oldDigests_.begin(), oldDigests_.end());
    auto oldRun = oldDigests_.begin();
    for (auto run = freshDigests_.begin(); run != freshDigests_.end();) {
        const auto runEnd = std::upper_bound(run, freshDigests_.end(), *run, byDigest);
        oldRun = std::lower_bound(oldRun, oldDigests_.end(), *run, byDigest);
        const auto oldRunEnd = std::upper_bound(oldRun, oldDigests_.end(), *run, byDigest);
        const bool inOrder = runEnd - run == oldRunEnd - oldRun;
        for (auto at = run; at != runEnd && oldRun != oldRunEnd; ++at) {
            ChildPair& pair = pairs[fresh[at->second]];
            pair.counterpart = old[(inOrder ? oldRun + (at - run) : oldRun)->second];
            pair.carries &= inOrder;
        }
        run = runEnd;
    }
}

bool ChildPairing::sameContent(std::uint32_t fresh, std::uint32_t old, bool& identical) {
    const ImageValues::Place& a = fresh_.place(fresh);
    const ImageValues::Place& b = previous_->place(old);
    if (!a.hasChildren || !b.hasChildren) return !a.hasChildren && !b.hasChildren && sameValue(a.value(), b.value());
    if (fresh_.hasDigest(fresh) && previous_->hasDigest(old)) return fresh_.digest(fresh) == previous_->digest(old);
    identical = sameSubtree(fresh, old);
    return identical;
}

// Place by place, in one pass: the same keys, values and shape. A section
// compared alike is never compared again, since what is in it is paired
// place for place.
bool ChildPairing::sameSubtree(std::uint32_t fresh, std::uint32_t old) {
    const std::uint32_t freshNext = fresh_.place(fresh).next;
    const std::uint32_t oldNext = previous_->place(old).next;
    const std::uint32_t size = (freshNext != kNoPlace ? freshNext : freshEnd_) - fresh;
    if ((oldNext != kNoPlace ? oldNext : oldEnd_) - old != size) return false;
    if (!sameValue(fresh_.place(fresh).value(), previous_->place(old).value())) return false;
    for (std::uint32_t i = 1; i < size; ++i) {
        const ImageValues::Place& a = fresh_.place(fresh + i);
        const ImageValues::Place& b = previous_->place(old + i);
        const bool sameNext = a.next == kNoPlace ? b.next == kNoPlace : b.next != kNoPlace && a.next - fresh == b.next - old;
        if (a.key != b.key || a.hasChildren != b.hasChildren || !sameNext || !sameValue(a.value(), b.value())) {
            return false;
        }
    }
    return true;
}

}  // namespace QVPack
