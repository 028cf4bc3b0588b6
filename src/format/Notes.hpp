// What a conversion can tell about a file beside converting it: a note
// for each value that the XML form, or XML tools other than this
// product's, treat otherwise than it stands, at the value's place
// (packed/PlaceWalk); and the names of the section types.
#pragma once

#include <string>

namespace QVPack {

enum class NoteKind {
    Placeholder,  // packing: the encrypted placeholder text, packed as a string
    Carried,      // packing: an encrypted section carried over from the previous file
    Encrypted,    // unpacking: an encrypted section, written as the placeholder
    Whitespace,   // unpacking: a string that the XML reader trims or collapses
    XmlText,      // unpacking: a string holding what other XML tools refuse
    XmlName,      // unpacking: a name that other XML tools refuse
    EmptySection,  // unpacking: a section without children, which packs back as a value
    Lost,         // packing: a text whose value will not come back as written (no place)
    Count,        // not a kind: how many there are
};

struct Note {
    NoteKind kind;
    std::string path;
};

// "placeholder", "carried", "encrypted", "whitespace", "xml_text", "xml_name", "empty_section", "lost".
const char* noteKindName(NoteKind kind);

// "string", "integer", "float list", "boolean", "blob", "encrypted blob"
// (and "section").
const char* typeName(int type);

}  // namespace QVPack
