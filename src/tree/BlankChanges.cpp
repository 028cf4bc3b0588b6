#include "tree/BlankChanges.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "format/TreeKeys.hpp"
#include "format/XmlErrors.hpp"
#include "stream/XmlEventReader.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

// An element's place: its number in document order, the root's 0.
using Changes = std::vector<std::pair<std::size_t, BlankChange>>;

// The reader's events, kept for the open elements' texts; the change of
// each element whose text changed, by its place, as it closes.
class BlankScan {
public:
    void open(std::string_view) {
        if (!open_.empty()) open_.back().blanks.childNode();
        open_.push_back({{}, elements_++});
    }
    void attribute(std::string_view, std::string_view) {}
    void close() {
        const BlankChange change = open_.back().blanks.change();
        if (change != BlankChange::kNone) changes_.emplace_back(open_.back().place, change);
        open_.pop_back();
    }
    void text(std::string_view value, bool collapsed) {
        if (!open_.empty()) open_.back().blanks.piece(value, collapsed);
    }
    void blanks() { open_.back().blanks.dropped(); }
    void comment(std::string_view) {
        if (!open_.empty()) open_.back().blanks.childNode();
    }

    // By place.
    Changes sorted() && {
        std::sort(changes_.begin(), changes_.end());
        return std::move(changes_);
    }

private:
    struct OpenElement {
        TextBlanks blanks;
        std::size_t place;
    };
    std::vector<OpenElement> open_;
    std::size_t elements_ = 0;
    Changes changes_;
};

bool isElement(const ptree::value_type& child) { return child.first != kAttributesKey && child.first != kCommentKey; }

// The nodes at the places of `changes` (sorted), walking the elements of
// `root` in document order with a stack of their children.
std::unordered_map<const ptree*, BlankChange> nodesAt(const ptree& root, const Changes& changes) {
    std::unordered_map<const ptree*, BlankChange> nodes;
    auto next = changes.begin();
    std::size_t place = 0;
    const auto visit = [&](const ptree& node) {
        if (next != changes.end() && next->first == place) nodes.emplace(&node, (next++)->second);
        ++place;
    };
    visit(root);
    std::vector<std::pair<ptree::const_iterator, ptree::const_iterator>> stack{{root.begin(), root.end()}};
    while (next != changes.end() && !stack.empty()) {
        auto& [child, end] = stack.back();
        if (child == end) {
            stack.pop_back();
            continue;
        }
        const ptree::value_type& element = *child++;
        if (!isElement(element)) continue;
        visit(element.second);
        stack.emplace_back(element.second.begin(), element.second.end());
    }
    return nodes;
}

}  // namespace

std::unordered_map<const ptree*, BlankChange> blankChanges(std::string& text, const ptree& root) {
    BlankScan scan;
    XmlEventReader<BlankScan>(text.data(), scan, kMaxXmlDepth).run();
    const Changes changes = std::move(scan).sorted();
    if (changes.empty()) return {};
    return nodesAt(root, changes);
}

}  // namespace QVPack
