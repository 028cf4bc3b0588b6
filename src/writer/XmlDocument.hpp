// The streaming engine's document: the XML text read by XmlEventReader
// into a compact tree shaped as the XML library's read_xml shapes its
// property tree, which the record builder reads through XmlDocumentView.
// An element's text is its character data and CDATA joined; its children
// are first its attributes (as one child "<xmlattr>" holding one child per
// attribute), then its elements and comments ("<xmlcomment>") in document
// order. A node takes 48 bytes, its names and texts stay in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QVPack {

class XmlDocumentView;

class XmlDocument {
public:
    // Reads `text`, decoding it in place: the document points into it.
    // Throws std::runtime_error ("XML parsing error", the depth limit, or
    // "XML file must contain only 1 root level node"), as the tree
    // engine's reader does.
    explicit XmlDocument(std::string& text);

    XmlDocumentView root() const;

private:
    friend class XmlDocumentView;
    class Builder;

    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr unsigned kChunkBits = 12;

    // Left uninitialised in its chunk until it is added.
    struct Node {
        std::string_view key;
        std::string_view text;
        std::uint32_t firstChild;
        std::uint32_t nextSibling;
        std::uint32_t childCount;
    };

    const Node& node(std::uint32_t index) const { return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)]; }
    Node& node(std::uint32_t index) { return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)]; }
    std::uint32_t addNode(std::string_view key, std::string_view text);

    // The nodes, in chunks that never move, so the tree grows without
    // copying what it holds.
    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::uint32_t size_ = 0;
    // The texts of elements whose text comes in more than one piece.
    std::deque<std::string> joinedTexts_;
    std::uint32_t root_ = kNone;
};

// A node of an XmlDocument as the record builder reads it.
class XmlDocumentView {
public:
    struct Child;

    class Iterator {
    public:
        Iterator(const XmlDocument* document, std::uint32_t at) : document_(document), at_(at) {}
        Child operator*() const;
        Iterator& operator++() {
            at_ = document_->node(at_).nextSibling;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        const XmlDocument* document_;
        std::uint32_t at_;
    };

    struct Children {
        Iterator first;
        Iterator last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    XmlDocumentView() = default;
    XmlDocumentView(const XmlDocument* document, std::uint32_t index) : document_(document), index_(index) {}

    std::string_view text() const { return node().text; }
    bool empty() const { return node().firstChild == XmlDocument::kNone; }
    std::size_t size() const { return node().childCount; }
    Children children() const {
        return {{document_, node().firstChild}, {document_, XmlDocument::kNone}};
    }
    bool operator==(const XmlDocumentView& other) const { return index_ == other.index_; }

private:
    const XmlDocument::Node& node() const { return document_->node(index_); }

    const XmlDocument* document_ = nullptr;
    std::uint32_t index_ = XmlDocument::kNone;
};

struct XmlDocumentView::Child {
    std::string_view key;
    XmlDocumentView node;
};

inline XmlDocumentView::Child XmlDocumentView::Iterator::operator*() const {
    return {document_->node(at_).key, {document_, at_}};
}

inline XmlDocumentView XmlDocument::root() const { return {this, root_}; }

}  // namespace QVPack
