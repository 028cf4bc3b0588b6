// Builds the property tree of a decoded packed file: the tree engine's
// sink. Each element's value comes first among its children (its mark or
// its matrix rows), then its attributes, then its child elements.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "packed/PackedDecoder.hpp"

namespace QVPack {

class TreeSink {
public:
    using Element = boost::property_tree::ptree*;
    static constexpr LeafTexts kLeafTexts = LeafTexts::All;

    // Fills `element`, which holds the root record's content.
    TreeSink(boost::property_tree::ptree& element, std::size_t usableNames)
        : element_(element), prototypes_(usableNames) {}

    Element root() { return &element_; }
    Element child(Element parent, std::uint16_t nameIndex, std::string_view name);
    void value(Element element, const LeafValue& value);
    void leaf(Element parent, std::uint16_t nameIndex, std::string_view name, const LeafValue& value) {
        this->value(child(parent, nameIndex, name), value);
    }
    void attributes(Element element);
    void attribute(Element element, std::string_view name, std::string_view text);
    void startChildren(Element, bool) {}
    void close(Element) {}

private:
    boost::property_tree::ptree& element_;
    // For each name used so far, an empty child of that name to copy: the
    // child is made once per name, not once per element.
    std::vector<std::unique_ptr<boost::property_tree::ptree::value_type>> prototypes_;
    // The "<xmlattr>" child of the element whose attributes are decoded.
    boost::property_tree::ptree* attributes_ = nullptr;
    TextBuffer rowText_;
};

}  // namespace QVPack
