// The nesting pre-scan against the XML library's parser: for every text
// the parser accepts, the depth the scan finds is the depth of the
// elements the parser built. A scan that counted less would let the
// parser recurse past the limit on some other text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/detail/rapidxml.hpp>

#include "FuzzInput.hpp"
#include "tree/XmlNesting.hpp"

namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;

// The flags the library's read_xml parses with for trim_whitespace.
constexpr int kParseFlags =
    rapidxml::parse_normalize_whitespace | rapidxml::parse_trim_whitespace | rapidxml::parse_comment_nodes;
// Deeper texts are not parsed: the parser recurses once per level.
constexpr unsigned kParseAtMost = 4000;

// The deepest element level of a parsed document, without recursing.
unsigned elementDepth(const rapidxml::xml_document<char>& document) {
    unsigned deepest = 0;
    std::vector<std::pair<const rapidxml::xml_node<char>*, unsigned>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        for (const auto* child = node->first_node(); child; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            deepest = std::max(deepest, level + 1);
            pending.emplace_back(child, level + 1);
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = QVPackFuzz::fuzzText(data, size);
    const unsigned scanned = QVPack::xmlNestingDepth(text, kParseAtMost);
    if (scanned > kParseAtMost) return 0;
    rapidxml::xml_document<char> document;
    try {
        document.parse<kParseFlags>(text.data());
    } catch (const rapidxml::parse_error&) {
        return 0;
    }
    if (elementDepth(document) != scanned) std::abort();
    return 0;
}
