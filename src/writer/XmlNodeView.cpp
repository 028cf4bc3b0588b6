#include "writer/XmlNodeView.hpp"

#include <cstring>
#include <vector>

namespace QVPack {
namespace {

using Node = rapidxml::xml_node<char>;

bool isText(const Node* node) { return node->type() == rapidxml::node_data || node->type() == rapidxml::node_cdata; }

std::string_view valueOf(const Node* node) { return {node->value(), node->value_size()}; }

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
    if (texts == 0) {
        element->value("", 0);
    } else if (texts == 1) {
        element->value(only->value(), only->value_size());
    } else {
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

// Character data and CDATA are the element's text, not its children.
const Node* nextChild(const Node* node) {
    while (node && node->type() != rapidxml::node_element && node->type() != rapidxml::node_comment) {
        node = node->next_sibling();
    }
    return node;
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

XmlNodeView::Iterator XmlNodeView::Iterator::ofElement(const Node* element) {
    Iterator at;
    at.element_ = element;
    at.attributes_ = element->first_attribute() != nullptr;
    at.next_ = nextChild(element->first_node());
    return at;
}

XmlNodeView::Iterator XmlNodeView::Iterator::ofAttributes(const Node* element) {
    Iterator at;
    at.attribute_ = element->first_attribute();
    return at;
}

XmlNodeView::Child XmlNodeView::Iterator::operator*() const {
    if (attribute_) return {{attribute_->name(), attribute_->name_size()}, {Kind::Attribute, attribute_}};
    if (attributes_) return {kAttributesKey, {Kind::Attributes, element_}};
    if (next_->type() == rapidxml::node_comment) return {kCommentKey, {Kind::Comment, next_}};
    return {{next_->name(), next_->name_size()}, {Kind::Element, next_}};
}

XmlNodeView::Iterator& XmlNodeView::Iterator::operator++() {
    if (attribute_) {
        attribute_ = attribute_->next_attribute();
    } else if (attributes_) {
        attributes_ = false;
    } else {
        next_ = nextChild(next_->next_sibling());
    }
    return *this;
}

std::string_view XmlNodeView::text() const {
    switch (kind_) {
        case Kind::Attributes:
            return {};
        case Kind::Attribute: {
            const auto* attribute = static_cast<const rapidxml::xml_attribute<char>*>(node_);
            return {attribute->value(), attribute->value_size()};
        }
        default:
            return valueOf(node());
    }
}

XmlNodeView::Children XmlNodeView::children() const {
    switch (kind_) {
        case Kind::Element:
            return {Iterator::ofElement(node()), Iterator::end()};
        case Kind::Attributes:
            return {Iterator::ofAttributes(node()), Iterator::end()};
        default:
            return {Iterator::end(), Iterator::end()};
    }
}

std::size_t XmlNodeView::size() const {
    std::size_t count = 0;
    const Children all = children();
    for (Iterator at = all.begin(); at != all.end(); ++at) ++count;
    return count;
}

}  // namespace QVPack
