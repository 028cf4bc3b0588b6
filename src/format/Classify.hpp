// The one rule that maps a value's text to the section type it is packed as,
// together with the payload bytes of that type.
#pragma once

#include <string>
#include <string_view>

#include "format/PackedValue.hpp"

namespace QVPack {

// Tries, in order: the empty text (a string), a float list (only for a text
// with a "." and no "f"), a whole-text integer, "true" or "false", canonical
// base64; anything else is a string holding the text's bytes.
PackedValue classifyText(std::string_view text);

// What classifyText gives, with the payload appended to `out`: the
// section type. Clears `comesBack` when unpacking and packing the value
// again would not give back the value the text meant (see
// appendFloatList): integers, booleans, base64 and strings always do.
int appendClassified(std::string_view text, std::string& out);
int appendClassified(std::string_view text, std::string& out, bool& comesBack);

// The section type alone that classifyText gives the text.
int classifyTextType(std::string_view text);

// classifyTextType of a string's text, whether the XML writer writes
// entities in it (it holds a markup character, or nothing but spaces), and
// whether it is plain text (format/PlainText): all from one pass over its
// bytes.
struct StringClass {
    int type;
    bool needsEntities;
    bool plain;
};
StringClass classifyString(std::string_view text);

// classifyTextType of a text known to be canonical base64, as a blob's
// own text is: it skips checking the base64 again.
int classifyBase64Type(std::string_view base64);

}  // namespace QVPack
