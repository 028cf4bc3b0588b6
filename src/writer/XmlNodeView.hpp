// A node of the XML parser's document as the record builder reads it: the
// streaming engine's view of the parsed XML, shaped as the XML library's
// read_xml shapes its tree. An element's text is its character data and
// CDATA joined (collectElementTexts sets it), its children are first its
// attributes (as one child "<xmlattr>" holding one child per attribute),
// then its elements and comments ("<xmlcomment>") in document order.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/property_tree/detail/rapidxml.hpp>

#include "format/Markers.hpp"
#include "format/TreeKeys.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

namespace rapidxml = boost::property_tree::detail::rapidxml;

class XmlNodeView {
public:
    enum class Kind { Element, Attributes, Attribute, Comment };

    XmlNodeView() = default;
    XmlNodeView(Kind kind, const void* node) : kind_(kind), node_(node) {}
    static XmlNodeView of(const rapidxml::xml_node<char>* node) {
        return {node->type() == rapidxml::node_comment ? Kind::Comment : Kind::Element, node};
    }

    struct Child;

    // The children of an element, or the attributes of an element's
    // "<xmlattr>" child; an attribute or a comment has none.
    class Iterator {
    public:
        static Iterator ofElement(const rapidxml::xml_node<char>* element);
        static Iterator ofAttributes(const rapidxml::xml_node<char>* element);
        static Iterator end() { return Iterator(); }

        Child operator*() const;
        Iterator& operator++();
        bool operator!=(const Iterator& other) const {
            return attributes_ != other.attributes_ || next_ != other.next_ || attribute_ != other.attribute_;
        }

    private:
        const rapidxml::xml_node<char>* element_ = nullptr;
        bool attributes_ = false;  // the "<xmlattr>" child is next
        const rapidxml::xml_node<char>* next_ = nullptr;
        const rapidxml::xml_attribute<char>* attribute_ = nullptr;
    };

    struct Children {
        Iterator first;
        Iterator last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    std::string_view text() const;
    bool empty() const { return !(children().begin() != children().end()); }
    std::size_t size() const;
    Children children() const;
    bool operator==(const XmlNodeView& other) const { return kind_ == other.kind_ && node_ == other.node_; }

private:
    const rapidxml::xml_node<char>* node() const { return static_cast<const rapidxml::xml_node<char>*>(node_); }

    Kind kind_ = Kind::Element;
    const void* node_ = nullptr;
};

struct XmlNodeView::Child {
    std::string_view key;
    XmlNodeView node;
};

// Character data and CDATA are an element's text, not its children.
inline const rapidxml::xml_node<char>* nextXmlChild(const rapidxml::xml_node<char>* node) {
    while (node && node->type() != rapidxml::node_element && node->type() != rapidxml::node_comment) {
        node = node->next_sibling();
    }
    return node;
}

inline XmlNodeView::Iterator XmlNodeView::Iterator::ofElement(const rapidxml::xml_node<char>* element) {
    Iterator at;
    at.element_ = element;
    at.attributes_ = element->first_attribute() != nullptr;
    at.next_ = nextXmlChild(element->first_node());
    return at;
}

inline XmlNodeView::Iterator XmlNodeView::Iterator::ofAttributes(const rapidxml::xml_node<char>* element) {
    Iterator at;
    at.attribute_ = element->first_attribute();
    return at;
}

inline XmlNodeView::Child XmlNodeView::Iterator::operator*() const {
    if (attribute_) return {{attribute_->name(), attribute_->name_size()}, {Kind::Attribute, attribute_}};
    if (attributes_) return {kAttributesKey, {Kind::Attributes, element_}};
    if (next_->type() == rapidxml::node_comment) return {kCommentKey, {Kind::Comment, next_}};
    return {{next_->name(), next_->name_size()}, {Kind::Element, next_}};
}

inline XmlNodeView::Iterator& XmlNodeView::Iterator::operator++() {
    if (attribute_) {
        attribute_ = attribute_->next_attribute();
    } else if (attributes_) {
        attributes_ = false;
    } else {
        next_ = nextXmlChild(next_->next_sibling());
    }
    return *this;
}

inline std::string_view XmlNodeView::text() const {
    switch (kind_) {
        case Kind::Attributes:
            return {};
        case Kind::Attribute: {
            const auto* attribute = static_cast<const rapidxml::xml_attribute<char>*>(node_);
            return {attribute->value(), attribute->value_size()};
        }
        default:
            return {node()->value(), node()->value_size()};
    }
}

inline XmlNodeView::Children XmlNodeView::children() const {
    switch (kind_) {
        case Kind::Element:
            return {Iterator::ofElement(node()), Iterator::end()};
        case Kind::Attributes:
            return {Iterator::ofAttributes(node()), Iterator::end()};
        default:
            return {Iterator::end(), Iterator::end()};
    }
}

inline std::size_t XmlNodeView::size() const {
    std::size_t count = 0;
    const Children all = children();
    for (Iterator at = all.begin(); at != all.end(); ++at) ++count;
    return count;
}

// Sets the text of every element of `document` to its character data and
// CDATA sections joined in document order, as read_xml makes its value.
void collectElementTexts(rapidxml::xml_document<char>& document);

}  // namespace QVPack
