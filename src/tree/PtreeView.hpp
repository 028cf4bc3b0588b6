// A property-tree node as the record builder reads it: the tree engine's
// view of the parsed XML.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <cstddef>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace QVPack {

// Holds a bare pointer, so the tree must outlive its views and the string_views they hand out.
class PtreeView {
public:
    using Tree = boost::property_tree::ptree;
    struct Child;

    class Iterator {
    public:
        explicit Iterator(Tree::const_iterator at) : at_(at) {}
        Child operator*() const;
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        Tree::const_iterator at_;
    };

    struct Children {
        const Tree* node;
        Iterator begin() const { return Iterator(node->begin()); }
        Iterator end() const { return Iterator(node->end()); }
    };

    // Points at no node until assigned: only node() and == work on it. matrixRows starts its Rows
    // this way.
    PtreeView() = default;
    explicit PtreeView(const Tree& node) : node_(&node) {}

    std::string_view text() const { return node_->data(); }
    // Asks about children, not text: <a>x</a> is empty here.
    bool empty() const { return node_->empty(); }
    std::size_t size() const { return node_->size(); }
    Children children() const { return {node_}; }
    // Compares identity, not content, so a fifth child with the same text as a matrix row still
    // counts as a child record.
    bool operator==(const PtreeView& other) const { return node_ == other.node_; }
    const Tree* node() const { return node_; }

private:
    const Tree* node_ = nullptr;
};

struct PtreeView::Child {
    std::string_view key;
    PtreeView node;
};

// Defined down here because Child contains a PtreeView, which is complete only after its class
// ends.
inline PtreeView::Child PtreeView::Iterator::operator*() const { return {at_->first, PtreeView(at_->second)}; }

}  // namespace QVPack
