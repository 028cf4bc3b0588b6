#include "format/XmlNames.hpp"

#include "format/Markers.hpp"

namespace QVPack {
namespace {

constexpr std::size_t kNameInMessage = 40;

// A byte the XML parser ends a tag's name at, or the attribute names it
// also ends at.
std::optional<std::string> describeBreak(char c, std::string_view breaks) {
    if (breaks.find(c) == std::string_view::npos) return std::nullopt;
    switch (c) {
        case ' ':
            return std::string("it holds a blank");
        case '\t':
            return std::string("it holds a tab");
        case '\n':
        case '\r':
            return std::string("it holds a line break");
        default:
            return "it holds '" + std::string(1, c) + "'";
    }
}

std::optional<std::string> nameFault(std::string_view name, std::string_view breaks) {
    if (name == kCommentKey || name == kTextKey || name == kAttributesKey) {
        return std::string("the XML form keeps that name for comments, text and attributes");
    }
    for (const char c : name) {
        if (auto fault = describeBreak(c, breaks)) return fault;
    }
    return std::nullopt;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> elementNameFault(std::string_view name) {
    // "<!" starts a comment, a CDATA section or a document type.
    if (!name.empty() && name.front() == '!') return std::string("it begins with '!'");
    return nameFault(name, " \t\n\r/>?");
}

std::optional<std::string> attributeNameFault(std::string_view name) { return nameFault(name, " \t\n\r/>?!<="); }

std::string quotedName(std::string_view name) {
    if (name.size() <= kNameInMessage) return "'" + std::string(name) + "'";
    std::size_t cut = kNameInMessage;
    while (cut > 0 && isContinuationByte(name[cut])) --cut;
    return "'" + std::string(name.substr(0, cut)) + "...'";
}

}  // namespace QVPack
