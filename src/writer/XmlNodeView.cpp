/*
 * Gives every element below the document node its own joined text as its value, which
 * XmlNodeView::text() then returns. Pending elements wait in a vector instead of on the call
 * stack, so deep nesting costs heap only. Values point into the text nodes' characters or the
 * document's pool, so they must not outlive either.
 */
#include "writer/XmlNodeView.hpp"

#include <cstring>
#include <vector>

namespace QVPack {
namespace {

using Node = rapidxml::xml_node<char>;

bool isText(const Node* node) { return node->type() == rapidxml::node_data || node->type() == rapidxml::node_cdata; }

// The element's texts joined; a single text is used where it stands.
void collectText(rapidxml::xml_document<char>& document, Node* element) {
    std::size_t size = 0;
    std::size_t texts = 0;
    const Node* only = nullptr;
    for (const Node* child = element->first_node(); child; child = child->next_sibling()) {
        if (!isText(child)) continue;
        size += child->value_size();
        only = child;
        ++texts;
    }
    // Tests the size, not the count, so an element holding only empty texts also lands here.
    if (size == 0) {
        element->value("", 0);
    } else if (texts == 1) {
        element->value(only->value(), only->value_size());
    } else {
        // No terminator is added: "ab" followed by CDATA "cd" fills exactly 4 bytes, so readers
        // must use value_size().
        char* joined = document.allocate_string(nullptr, size);
        char* at = joined;
        for (const Node* child = element->first_node(); child; child = child->next_sibling()) {
            if (!isText(child)) continue;
            std::memcpy(at, child->value(), child->value_size());
            at += child->value_size();
        }
        element->value(joined, size);
    }
}

}  // namespace

void collectElementTexts(rapidxml::xml_document<char>& document) {
    std::vector<Node*> pending{&document};
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        for (Node* child = node->first_node(); child; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            collectText(document, child);
            pending.push_back(child);
        }
    }
}

}  // namespace QVPack
