// The character classes of the XML form, in one table: where the XML
// library's parser ends a tag's name, an attribute's name and a run of
// blanks, and the markup characters its writer escapes. The streaming
// reader and its vector scans, the nesting scan, the writer of XML text,
// the text rule and the check of packed names all read them here. Byte 0
// is in no class: the parser's text ends there.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace QVPack {

// The blanks the parser skips between markup and collapses in texts.
inline constexpr std::string_view kXmlBlanks = " \t\n\r";
// Beside the blanks, the bytes that end a tag's name, and those that end
// an attribute's name as well.
inline constexpr std::string_view kXmlNameEnds = "/>?";
inline constexpr std::string_view kXmlAttributeNameEnds = "!<=";
// Beside the bytes up to the space (the blanks, control bytes and the
// zero byte), the bytes that end a run of character data kept as it
// stands: markup and the start of a reference.
inline constexpr std::string_view kXmlTextEnds = "<&";

// The markup characters the writer writes as entities in texts and
// attribute values, and those entities, which the parser reads back.
struct XmlEntity {
    char character;
    std::string_view text;
};
inline constexpr std::array<XmlEntity, 5> kXmlEntities = {
    {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&apos;"}}};

struct XmlCharClasses {
    std::array<bool, 256> blank{};
    std::array<bool, 256> name{};           // continues a tag's name
    std::array<bool, 256> attributeName{};  // continues an attribute's name
    std::array<bool, 256> markup{};         // written as an entity
    std::array<bool, 256> keptText{};       // kept as it stands in a text
};

constexpr XmlCharClasses makeXmlCharClasses() {
    XmlCharClasses classes{};
    const auto in = [](std::string_view set, std::size_t c) { return set.find(static_cast<char>(c)) != set.npos; };
    for (std::size_t c = 1; c < 256; ++c) {
        classes.blank[c] = in(kXmlBlanks, c);
        classes.name[c] = !classes.blank[c] && !in(kXmlNameEnds, c);
        classes.attributeName[c] = classes.name[c] && !in(kXmlAttributeNameEnds, c);
        classes.keptText[c] = c > ' ' && !in(kXmlTextEnds, c);
    }
    for (const XmlEntity& entity : kXmlEntities) classes.markup[static_cast<unsigned char>(entity.character)] = true;
    return classes;
}
inline constexpr XmlCharClasses kXmlCharClasses = makeXmlCharClasses();

// The scans stop at the bytes up to the space and step past the blanks
// among them, so a blank above the space would be read as a name's byte;
// a text's end that the writer did not escape would cut a text written
// in two when it is read back.
constexpr bool everyOf(std::string_view set, bool (*test)(char)) {
    for (const char c : set) {
        if (!test(c)) return false;
    }
    return true;
}
static_assert(everyOf(kXmlBlanks, [](char c) { return static_cast<unsigned char>(c) <= ' '; }),
              "every blank is up to the space");
static_assert(everyOf(kXmlTextEnds, [](char c) { return kXmlCharClasses.markup[static_cast<unsigned char>(c)]; }),
              "the writer escapes every byte that ends a text");

constexpr bool isXmlBlank(char c) { return kXmlCharClasses.blank[static_cast<unsigned char>(c)]; }
constexpr bool isXmlNameChar(char c) { return kXmlCharClasses.name[static_cast<unsigned char>(c)]; }
constexpr bool isXmlAttributeNameChar(char c) { return kXmlCharClasses.attributeName[static_cast<unsigned char>(c)]; }
constexpr bool isXmlMarkup(char c) { return kXmlCharClasses.markup[static_cast<unsigned char>(c)]; }
constexpr bool isXmlKeptText(char c) { return kXmlCharClasses.keptText[static_cast<unsigned char>(c)]; }

}  // namespace QVPack
