// Sources already in memory, which every converter of both engines takes
// as well as a path.
#pragma once

#include <string>
#include <string_view>

namespace QVPack {

// The bytes of a packed file.
struct PackedImage {
    std::string bytes;
};

// The bytes of a packed file that the caller holds for as long as the
// converter reading them lives: read once, they serve the conversion and
// what else the caller takes from them.
struct PackedBytes {
    std::string_view bytes;
};

// The text of an XML document, which the caller holds while a converter
// is made from it: the converter reads a copy, and names the place of a
// refusal in these bytes.
struct XmlText {
    std::string_view text;
};

}  // namespace QVPack
