// The start of a packed image, as both engines' packers write it: the
// header (the magic and the version) and the string table, each name
// ended by a zero byte and the table by one more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"

namespace QVPack {

// Appends the header and the string table of the `count` names that
// `nameAt(i)` gives, in table order.
template <class NameAt>
void appendHeaderAndNames(std::string& image, std::size_t count, NameAt nameAt) {
    appendLittleEndian(image, kMagic);
    image.push_back(static_cast<char>(kVersion));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = nameAt(i);
        image += name;
        image.push_back('\0');
    }
    image.push_back('\0');
}

}  // namespace QVPack
