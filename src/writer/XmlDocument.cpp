/*
 * Turns the reader's events into a tree of nodes linked by index. A stack of open elements gives
 * each new node its parent, and each stack entry remembers its last child and last attribute, so
 * linking never walks a sibling list. Keys and unjoined texts are views into the caller's string,
 * which must outlive the document unchanged.
 */
#include "writer/XmlDocument.hpp"

#include <new>
#include <stdexcept>

#include "format/TreeKeys.hpp"
#include "writer/XmlEventReader.hpp"
#include "writer/XmlNesting.hpp"

namespace QVPack {

void throwXmlParsingError() { throw std::runtime_error("XML parsing error"); }

void throwXmlTooDeep(unsigned limit, std::size_t line) {
    throw std::runtime_error("XML elements are nested deeper than " + std::to_string(limit) +
                             " levels, the limit (line " + std::to_string(line) + ")");
}

// Links each node the reader reports below the open element it belongs to.
class XmlDocument::Builder {
public:
    explicit Builder(XmlDocument& document) : document_(document) {}

    void open(std::string_view name) {
        const std::uint32_t element = document_.addNode(name, {});
        place(element);
        // Pushed only after place(), which takes the top of the stack as the parent.
        open_.push_back({element});
    }

    void attribute(std::string_view name, std::string_view value) {
        Open& element = open_.back();
        if (element.attributes == kNone) {
            // The attributes come before any other child: "<xmlattr>" is first.
            element.attributes = document_.addNode(kAttributesKey, {});
            // Moves lastChild on to the group, so later children link behind it. Two attributes
            // and one nested element give a childCount of 2.
            append(element.node, element.lastChild, element.attributes);
        }
        append(element.attributes, element.lastAttribute, document_.addNode(name, value));
    }

    void close() { open_.pop_back(); }

    void text(std::string_view value) {
        // A text beside the top-level nodes belongs to no element.
        if (open_.empty() || value.empty()) return;
        Open& element = open_.back();
        std::string_view& text = document_.node(element.node).text;
        if (text.empty()) {
            text = value;
            return;
        }
        // From "a<b/>c" the first piece stays a view, and the second copies "a" here to make "ac".
        // A deque keeps its strings in place as it grows, so the pointer holds.
        if (!element.joined) element.joined = &document_.joinedTexts_.emplace_back(text);
        element.joined->append(value);
        // Set again after each append, which may have moved the string's bytes.
        text = *element.joined;
    }

    void comment(std::string_view value) { place(document_.addNode(kCommentKey, value)); }

    // The nodes at the top of the document: elements and comments.
    std::size_t topLevelNodes() const { return topLevelNodes_; }

private:
    struct Open {
        std::uint32_t node;
        std::uint32_t lastChild = kNone;
        std::uint32_t attributes = kNone;
        std::uint32_t lastAttribute = kNone;
        std::string* joined = nullptr;
    };

    // A new element or comment: a child of the open element, or at the top.
    void place(std::uint32_t index) {
        if (open_.empty()) {
            document_.root_ = index;
            ++topLevelNodes_;
            return;
        }
        Open& parent = open_.back();
        append(parent.node, parent.lastChild, index);
    }

    void append(std::uint32_t parent, std::uint32_t& last, std::uint32_t child) {
        Node& node = document_.node(parent);
        if (last == kNone) {
            node.firstChild = child;
        } else {
            document_.node(last).nextSibling = child;
        }
        ++node.childCount;
        last = child;
    }

    XmlDocument& document_;
    std::vector<Open> open_;
    std::size_t topLevelNodes_ = 0;
};

XmlDocument::XmlDocument(std::string& text) {
    Builder builder(*this);
    XmlEventReader<Builder>(text, builder, kMaxXmlDepth).run();
    // Checked after the whole run, so the reader's own refusals come first.
    if (builder.topLevelNodes() != 1) throw std::runtime_error("XML file must contain only 1 root level node");
}

std::uint32_t XmlDocument::addNode(std::string_view key, std::string_view text) {
    constexpr std::uint32_t kChunk = 1u << kChunkBits;
    // The index kNone marks a missing link, so no node may get it.
    if (size_ == kNone) throw std::bad_alloc();
    // Node 4096 starts the second chunk, at slot 0.
    if (size_ % kChunk == 0) chunks_.emplace_back(new Node[kChunk]);
    node(size_) = {key, text, kNone, kNone, 0};
    return size_++;
}

}  // namespace QVPack
