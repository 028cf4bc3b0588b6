// The character classes of the XML library's parser, in one table: where
// it ends a tag's name, an attribute's name and a run of blanks. The
// nesting scan walks markup by these classes, and the names the unpacker
// lets through are those made only of name characters. Byte 0 is in no
// class: the parser's text ends there.
#pragma once

#include <array>
#include <cstddef>

namespace QVPack {

struct XmlCharClasses {
    std::array<bool, 256> blank{};
    std::array<bool, 256> name{};           // continues a tag's name
    std::array<bool, 256> attributeName{};  // continues an attribute's name
};

constexpr XmlCharClasses makeXmlCharClasses() {
    XmlCharClasses classes{};
    for (std::size_t c = 1; c < 256; ++c) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        classes.blank[c] = blank;
        classes.name[c] = !blank && c != '/' && c != '>' && c != '?';
        classes.attributeName[c] = classes.name[c] && c != '!' && c != '<' && c != '=';
    }
    return classes;
}
inline constexpr XmlCharClasses kXmlCharClasses = makeXmlCharClasses();

constexpr bool isXmlBlank(char c) { return kXmlCharClasses.blank[static_cast<unsigned char>(c)]; }
constexpr bool isXmlNameChar(char c) { return kXmlCharClasses.name[static_cast<unsigned char>(c)]; }
constexpr bool isXmlAttributeNameChar(char c) { return kXmlCharClasses.attributeName[static_cast<unsigned char>(c)]; }

}  // namespace QVPack
