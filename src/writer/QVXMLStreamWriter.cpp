#include "writer/QVXMLStreamWriter.hpp"

#include <stdexcept>

#include "format/Files.hpp"
#include "format/StackRoom.hpp"
#include "writer/RecordBuilder.hpp"
#include "writer/XmlNesting.hpp"

namespace QVPack {
namespace {

// The stack that packing takes, a quarter more per level than bench/stack
// measures (240 bytes, in the XML parser) and twice as much fixed.
constexpr StackCost kStreamPackCost{16 << 10, 300};

// The flags the XML library's read_xml parses with for trim_whitespace:
// texts trimmed and their blanks collapsed, comments kept.
constexpr int kParseFlags =
    rapidxml::parse_normalize_whitespace | rapidxml::parse_trim_whitespace | rapidxml::parse_comment_nodes;

// The nodes read_xml puts at the top of its tree: elements and comments.
bool isTopLevelNode(const rapidxml::xml_node<char>* node) {
    return node->type() == rapidxml::node_element || node->type() == rapidxml::node_comment;
}

}  // namespace

QVXMLStreamWriter::QVXMLStreamWriter(const std::string& path) : text_(readXmlFile(path)) { load(); }

QVXMLStreamWriter::QVXMLStreamWriter(XmlText xml) : text_(std::move(xml.text)) { load(); }

void QVXMLStreamWriter::load() {
    // The parser recurses once per level: bound the depth before it runs.
    requireStack(checkXmlNesting(text_, kMaxXmlDepth), kStreamPackCost, "The XML nests elements");
    try {
        document_ = std::make_unique<rapidxml::xml_document<char>>();
        // The parser reads up to the zero byte that ends the string's data.
        document_->parse<kParseFlags>(text_.data());
        collectElementTexts(*document_);
    } catch (...) {
        throw std::runtime_error("XML parsing error");
    }
    const rapidxml::xml_node<char>* root = nullptr;
    std::size_t topLevelNodes = 0;
    for (const auto* node = document_->first_node(); node; node = node->next_sibling()) {
        if (!isTopLevelNode(node)) continue;
        root = node;
        ++topLevelNodes;
    }
    if (topLevelNodes != 1) throw std::runtime_error("XML file must contain only 1 root level node");
    root_ = XmlNodeView::of(root);
}

void QVXMLStreamWriter::save(const std::string& path) const { writePackedFile(path, packedImage()); }

std::string QVXMLStreamWriter::packedImage() const { return RecordBuilder<XmlNodeView>::packedImage(root_); }

}  // namespace QVPack
