/*
 * Turns note kinds and section types into fixed English names by table index; the strings are
 * static, so no caller frees them.
 */
#include "format/Notes.hpp"

#include <cstddef>
#include <iterator>

#include "format/Layout.hpp"

namespace QVPack {

const char* noteKindName(NoteKind kind) {
    // In the order of NoteKind.
    static constexpr const char* kNames[] = {"placeholder", "carried",       "encrypted", "whitespace",
                                             "xml_text",    "xml_name",      "empty_section", "lost"};
    // Breaks the build if a kind gains no name, though not if two names are swapped.
    static_assert(std::size(kNames) == static_cast<std::size_t>(NoteKind::Count));
    return kNames[static_cast<std::size_t>(kind)];
}

const char* typeName(int type) {
    static constexpr const char* kNames[] = {"section", "string", "integer",       "float list",
                                             "boolean", "blob",   "encrypted blob"};
    // The caller must pass 0 to 6, as the index is unchecked.
    return kNames[type];
}

}  // namespace QVPack
