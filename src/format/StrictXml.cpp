#include "format/StrictXml.hpp"

#include <array>
#include <cstdint>

namespace QVPack {
namespace {

constexpr std::uint32_t kNotUtf8 = UINT32_MAX;

// The lead bytes of characters of two, three and four bytes: the bits
// that tell the length, how many bytes follow, and the least character
// of that length (a smaller one is an overlong form).
struct LeadByte {
    unsigned mask;
    unsigned bits;
    std::size_t following;
    std::uint32_t least;
};
constexpr LeadByte kLeadBytes[] = {{0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800}, {0xF8, 0xF0, 3, 0x10000}};

// The next character of well-formed UTF-8 at `at`, which moves past it:
// kNotUtf8 for a byte sequence that is not one (a stray or missing
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
std::uint32_t nextCharacter(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    for (const LeadByte& kind : kLeadBytes) {
        if ((lead & kind.mask) != kind.bits) continue;
        if (text.size() - at < kind.following) return kNotUtf8;
        std::uint32_t value = lead & ~kind.mask & 0xFFu;
        for (std::size_t i = 0; i < kind.following; ++i) {
            const auto byte = static_cast<unsigned char>(text[at++]);
            if ((byte & 0xC0) != 0x80) return kNotUtf8;
            value = value << 6 | (byte & 0x3Fu);
        }
        if (value < kind.least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kNotUtf8;
        return value;
    }
    return kNotUtf8;
}

// The character ranges of names: those that may begin a name, and the
// others that may only continue one.
struct NameRange {
    std::uint32_t first;
    std::uint32_t last;
    bool startsName;
};
constexpr NameRange kNameRanges[] = {
    {'-', '.', false},      {'0', '9', false},      {':', ':', true},         {'A', 'Z', true},
    {'_', '_', true},       {'a', 'z', true},       {0xB7, 0xB7, false},      {0xC0, 0xD6, true},
    {0xD8, 0xF6, true},     {0xF8, 0x2FF, true},    {0x300, 0x36F, false},    {0x370, 0x37D, true},
    {0x37F, 0x1FFF, true},  {0x200C, 0x200D, true}, {0x203F, 0x2040, false},  {0x2070, 0x218F, true},
    {0x2C00, 0x2FEF, true}, {0x3001, 0xD7FF, true}, {0xF900, 0xFDCF, true},   {0xFDF0, 0xFFFD, true},
    {0x10000, 0xEFFFF, true},
};

// Whether the character may stand in a name, at its start where `start`.
constexpr bool inName(std::uint32_t c, bool start) {
    for (const NameRange& range : kNameRanges) {
        if (c < range.first) return false;
        if (c <= range.last) return range.startsName || !start;
    }
    return false;
}

// Of each ASCII character, whether it may begin a name and whether it may
// continue one, as inName tells: names are mostly ASCII, read by this
// table a byte at a time.
constexpr unsigned kBeginsName = 1;
constexpr unsigned kContinuesName = 2;
constexpr std::array<std::uint8_t, 0x80> kAsciiInName = [] {
    std::array<std::uint8_t, 0x80> table{};
    for (std::uint32_t c = 0; c < table.size(); ++c) {
        table[c] = static_cast<std::uint8_t>((inName(c, true) ? kBeginsName : 0) | (inName(c, false) ? kContinuesName : 0));
    }
    return table;
}();

bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

bool isXmlName(std::string_view name) {
    std::size_t at = 0;
    while (at < name.size()) {
        const bool start = at == 0;
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte < kAsciiInName.size()) {
            if ((kAsciiInName[byte] & (start ? kBeginsName : kContinuesName)) == 0) return false;
            ++at;
        } else if (!inName(nextCharacter(name, at), start)) {
            return false;
        }
    }
    return !name.empty();
}

bool isXmlText(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Most texts are printable ASCII, which passes a byte at a time.
        if (static_cast<unsigned char>(text[at]) - 0x20u < 0x60u) {
            ++at;
        } else if (!isXmlChar(nextCharacter(text, at))) {
            return false;
        }
    }
    return true;
}

}  // namespace QVPack
