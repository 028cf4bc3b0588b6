#include "format/Classify.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "format/Base64.hpp"
#include "format/Floats.hpp"
#include "format/Integers.hpp"
#include "format/Layout.hpp"
#include "format/NumberScanner.hpp"
#include "format/XmlCharClasses.hpp"

namespace QVPack {
namespace {

// What one pass over a text's bytes gathers, a bit for each kind of
// character seen: which tests of the text rule can hold, and whether the
// XML writer writes entities in the text.
enum CharacterBits : unsigned {
    kPoint = 1,        // "." (a float list needs one)
    kLetterF = 2,      // "f" (a float list has none)
    kNotInteger = 4,   // beyond the blanks, signs and digits of an integer
    kMarkup = 8,       // written as an entity
    kNotSpace = 16,    // other than a space (a text of spaces has entities)
    kNotBase64 = 32,   // outside the alphabet and padding of base64
    kBlank = 64,       // " " (a plain text has none at its ends and no two in a row)
    kNotPrintable = 128,  // outside printable ASCII, 0x20 to 0x7E (a plain text has none)
};

constexpr bool isBase64Character(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || isDigit(ch) || ch == '+' || ch == '/' || ch == '=';
}

constexpr std::array<std::uint8_t, 256> makeCharacterBits() {
    std::array<std::uint8_t, 256> bits{};
    for (unsigned c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        unsigned b = ch == ' ' ? 0u : unsigned{kNotSpace};
        if (!isNumberSpace(ch) && !isDigit(ch) && ch != '+' && ch != '-') b |= kNotInteger;
        if (ch == '.') b |= kPoint;
        if (ch == 'f') b |= kLetterF;
        if (isXmlMarkup(ch)) b |= kMarkup;
        if (!isBase64Character(ch)) b |= kNotBase64;
        if (ch == ' ') b |= kBlank;
        if (c < 0x20 || c > 0x7E) b |= kNotPrintable;
        bits[c] = static_cast<std::uint8_t>(b);
    }
    return bits;
}
constexpr auto kCharacterBits = makeCharacterBits();

// Four bytes at a time, stopping once every bit is seen; short texts, the
// common case, take a load and an "or" a byte.
unsigned characterBits(std::string_view text) {
    constexpr unsigned kEvery = kPoint | kLetterF | kNotInteger | kMarkup | kNotSpace | kNotBase64 | kBlank | kNotPrintable;
    const auto bitsAt = [text](std::size_t i) -> unsigned { return kCharacterBits[static_cast<unsigned char>(text[i])]; };
    unsigned seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        seen |= bitsAt(i) | bitsAt(i + 1) | bitsAt(i + 2) | bitsAt(i + 3);
        if (seen == kEvery) return seen;
    }
    for (; i < text.size(); ++i) seen |= bitsAt(i);
    return seen;
}

// The text rule, in its one order of tests: the empty text is a string,
// then a float list, an integer, "true" or "false", canonical base64, and
// anything else a string. `Tests` says how each test is tried (how much
// of it a caller already knows) and keeps what it needs of the value.
template <class Tests>
int applyRule(std::string_view text, Tests& tests) {
    if (text.empty()) return TYPE_STRING;
    if (tests.floatList(text)) return TYPE_FLOAT;
    if (tests.integer(text)) return TYPE_INT;
    if (text == "true" || text == "false") {
        tests.boolean(text == "true");
        return TYPE_BOOL;
    }
    if (tests.base64(text)) return TYPE_BLOB;
    tests.string(text);
    return TYPE_STRING;
}

// The rule's type without its payload, the float list, the integer and
// base64 tried only where the characters seen allow them.
struct TypeTests {
    unsigned seen;
    bool floatList(std::string_view text) const {
        return (seen & (kPoint | kLetterF)) == kPoint && startsWithFloat(text);
    }
    bool integer(std::string_view text) const { return (seen & kNotInteger) == 0 && readWholeInteger(text); }
    bool base64(std::string_view text) const { return (seen & kNotBase64) == 0 && isBlobText(text); }
    void boolean(bool) const {}
    void string(std::string_view) const {}
};

int typeOf(std::string_view text, unsigned seen) {
    TypeTests tests{seen};
    return applyRule(text, tests);
}

// Whether every character can stand in an integer's text; most texts
// show otherwise in their first character or two.
bool onlyIntegerCharacters(std::string_view text) {
    for (const char c : text) {
        if ((kCharacterBits[static_cast<unsigned char>(c)] & kNotInteger) != 0) return false;
    }
    return true;
}

// Whether a number may start a text that starts with `c`: both readings
// skip blanks, then want a sign, a digit or (a float) a ".".
bool mayStartNumber(char c) {
    return (kCharacterBits[static_cast<unsigned char>(c)] & kNotInteger) == 0 || c == '.';
}

// Whether the text may be base64, which has no space: a text of words,
// the common string, is turned down without decoding it.
bool mayBeBase64(std::string_view text) {
    return text.size() % 4 == 0 && text.find(' ') == std::string_view::npos;
}

// The rule with the payload appended to `out`. Of its types only a float
// list may not come back as the text meant it (appendFloatList clears
// `comesBack` then).
struct PayloadTests {
    std::string& out;
    bool& comesBack;
    bool floatList(std::string_view text) const {
        return mayStartNumber(text[0]) && mayBeFloatList(text) && appendFloatList(text, out, comesBack);
    }
    bool integer(std::string_view text) const {
        const auto integer = mayStartNumber(text[0]) ? readWholeInteger(text) : std::nullopt;
        if (integer) encodeInteger(*integer, out);
        return integer.has_value();
    }
    // True is the byte 01, false no byte at all.
    void boolean(bool value) const {
        if (value) out.push_back('\x01');
    }
    bool base64(std::string_view text) const { return mayBeBase64(text) && appendCanonicalBase64(text, out); }
    void string(std::string_view text) const { out.append(text); }
};

int classify(std::string_view text, std::string& out, bool& comesBack) {
    PayloadTests tests{out, comesBack};
    return applyRule(text, tests);
}

// The rule's type of a text known to be canonical base64, its last test
// but one: it has no "." and no blank, so of the tests before it only the
// integer's and the booleans' can hold.
struct Base64Tests {
    bool floatList(std::string_view) const { return false; }
    bool integer(std::string_view text) const { return onlyIntegerCharacters(text) && readWholeInteger(text); }
    bool base64(std::string_view) const { return true; }
    void boolean(bool) const {}
    void string(std::string_view) const {}
};

}  // namespace

PackedValue classifyText(std::string_view text) {
    PackedValue value{TYPE_STRING, std::string()};
    bool comesBack = true;
    value.type = classify(text, value.data, comesBack);
    return value;
}

int appendClassified(std::string_view text, std::string& out) {
    bool comesBack = true;
    return classify(text, out, comesBack);
}

int appendClassified(std::string_view text, std::string& out, bool& comesBack) {
    return classify(text, out, comesBack);
}

int classifyTextType(std::string_view text) { return typeOf(text, characterBits(text)); }

// Printable ASCII with no blank at either end and no two in a row, as
// format/PlainText judges it: only a text with a blank is looked at again.
bool plainText(std::string_view text, unsigned seen) {
    if ((seen & kNotPrintable) != 0) return false;
    if ((seen & kBlank) == 0) return true;
    return text.front() != ' ' && text.back() != ' ' && text.find("  ") == std::string_view::npos;
}

StringClass classifyString(std::string_view text) {
    const unsigned seen = characterBits(text);
    return {typeOf(text, seen), (seen & kMarkup) != 0 || (seen & kNotSpace) == 0, plainText(text, seen)};
}

int classifyBase64Type(std::string_view base64) {
    Base64Tests tests;
    return applyRule(base64, tests);
}

}  // namespace QVPack
