#include "format/XmlNames.hpp"

#include "format/TreeKeys.hpp"
#include "format/XmlCharClasses.hpp"

namespace QVPack {
namespace {

constexpr std::size_t kNameInMessage = 40;

// Why a byte that the XML parser ends a name at cannot stand in one.
std::string describeBreak(char c) {
    switch (c) {
        case ' ':
            return "it holds a blank";
        case '\t':
            return "it holds a tab";
        case '\n':
        case '\r':
            return "it holds a line break";
        default:
            return "it holds '" + std::string(1, c) + "'";
    }
}

// `continuesName` is the parser's class of the bytes that continue the
// name; names never hold a zero byte, which ends them in the string table.
std::optional<std::string> nameFault(std::string_view name, bool (*continuesName)(char)) {
    if (name == kCommentKey || name == kTextKey || name == kAttributesKey) {
        return std::string("the XML form keeps that name for comments, text and attributes");
    }
    for (const char c : name) {
        if (!continuesName(c)) return describeBreak(c);
    }
    return std::nullopt;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> elementNameFault(std::string_view name) {
    // "<!" starts a comment, a CDATA section or a document type.
    if (!name.empty() && name.front() == '!') return std::string("it begins with '!'");
    return nameFault(name, isXmlNameChar);
}

std::optional<std::string> attributeNameFault(std::string_view name) {
    return nameFault(name, isXmlAttributeNameChar);
}

std::string quotedName(std::string_view name) {
    if (name.size() <= kNameInMessage) return "'" + std::string(name) + "'";
    std::size_t cut = kNameInMessage;
    while (cut > 0 && isContinuationByte(name[cut])) --cut;
    return "'" + std::string(name.substr(0, cut)) + "...'";
}

}  // namespace QVPack
