/*
 * Appends decoded elements, values and attributes to a Boost property tree in call order, handing
 * out pointers to nodes already in the tree, which stay valid as later siblings are appended.
 */
#include "tree/TreeSink.hpp"

#include "format/Markers.hpp"
#include "format/TreeKeys.hpp"
#include "format/XmlNames.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

void appendChild(ptree& node, std::string_view key, std::string_view text) {
    node.push_back(ptree::value_type(std::string(key), ptree(std::string(text))));
}

}  // namespace

TreeSink::Element TreeSink::child(Element parent, std::uint16_t nameIndex, std::string_view name) {
    // The index must be below the `usableNames` given to the constructor; push_back stores a copy,
    // so the prototype itself stays empty.
    std::unique_ptr<ptree::value_type>& prototype = prototypes_[nameIndex];
    if (!prototype) prototype = std::make_unique<ptree::value_type>(std::string(name), ptree());
    return &parent->push_back(*prototype)->second;
}

void TreeSink::value(Element element, const LeafValue& value) {
    // A matrix becomes one child per row, and the element's own text is left untouched.
    if (!value.matrix.empty()) {
        for (std::size_t row = 0; row < kRowNames.size(); ++row) {
            appendChild(*element, kRowNames[row], matrixRowText(value.matrix, row, rowText_));
        }
        return;
    }
    if (value.form.mark != nullptr) appendChild(*element, kCommentKey, value.form.mark);
    element->data() = std::string(value.form.text);
}

void TreeSink::attributes(Element element) {
    attributes_ = &element->push_back(ptree::value_type(std::string(kAttributesKey), ptree()))->second;
}

// Adds to the node made by the latest attributes() call, whatever element is passed, so that call
// must come first.
void TreeSink::attribute(Element, std::string_view name, std::string_view text) {
    appendChild(*attributes_, name, text);
}

}  // namespace QVPack
