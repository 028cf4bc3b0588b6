// Sources already in memory, which every converter of both engines takes
// as well as a path.
#pragma once

#include <string>

namespace QVPack {

// The bytes of a packed file.
struct PackedImage {
    std::string bytes;
};

// The text of an XML document.
struct XmlText {
    std::string text;
};

}  // namespace QVPack
