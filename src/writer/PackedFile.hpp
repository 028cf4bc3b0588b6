// What both packing engines share around the record builder: reading the
// XML source, the nesting bound checked before it is parsed, and writing
// the finished packed image.
#pragma once

#include <string>

#include "format/Layout.hpp"

namespace QVPack {

// The root element, sections down to the deepest allowed, a leaf value in
// the deepest section and the rows of a matrix in that leaf.
constexpr unsigned kMaxXmlDepth = kMaxNestingDepth + 3;

// The bytes of the XML file at `path`; throws "XML parsing error" when it
// cannot be read.
std::string readXmlFile(const std::string& path);

// Writes the image to `path` in one piece; throws "Can't open the file" or
// "Can't write the file".
void writePackedFile(const std::string& path, const std::string& image);

}  // namespace QVPack
