#include "format/Notes.hpp"

#include "format/Layout.hpp"

namespace QVPack {

const char* noteKindName(NoteKind kind) {
    switch (kind) {
        case NoteKind::Placeholder:
            return "placeholder";
        case NoteKind::Carried:
            return "carried";
        case NoteKind::Encrypted:
            return "encrypted";
        case NoteKind::Whitespace:
            return "whitespace";
        case NoteKind::XmlText:
            return "xml_text";
        case NoteKind::Lost:
            return "lost";
        case NoteKind::EmptySection:
            return "empty_section";
        case NoteKind::XmlName:
            break;
    }
    return "xml_name";
}

const char* typeName(int type) {
    static constexpr const char* kNames[] = {"section", "string", "integer",       "float list",
                                             "boolean", "blob",   "encrypted blob"};
    return kNames[type];
}

}  // namespace QVPack
