// The notes of unpacking a packed file: the values its XML form writes
// otherwise than they stand (encrypted sections, strings that the XML
// reader trims or collapses) and what XML tools other than this
// product's reader refuse (texts, names), each at its place.
#pragma once

#include <string_view>
#include <vector>

#include "format/Notes.hpp"

namespace QVPack {

// Decodes `image` (silently: no notice on the standard error stream) and
// returns its notes in document order, one of each kind a value has;
// throws what unpacking throws for a file it refuses.
std::vector<Note> unpackNotes(std::string_view image);

}  // namespace QVPack
