// The notes of unpacking a packed file: the values its XML form writes
// otherwise than they stand (encrypted sections, strings that the XML
// reader trims or collapses) and what XML tools other than this
// product's reader refuse (texts, names), each at its place.
#pragma once

#include <string_view>
#include <vector>

#include "format/Notes.hpp"

namespace QVPack {

// The notes of `image`, which unpacking accepted, in document order, one
// of each kind a value has; found silently (no notice on the standard
// error stream). For an image that unpacking refuses: no notes, or what
// unpacking throws.
std::vector<Note> unpackNotes(std::string_view image);

}  // namespace QVPack
