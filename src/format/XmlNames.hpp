// Which names the XML form carries: names that the XML writer writes as a
// tag or an attribute and the XML parser reads back as that same name, in
// the same place of the tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "format/TreeKeys.hpp"

namespace QVPack {

// Why `name` cannot stand as an element's tag ("it holds a blank", ...),
// or nothing when it can.
std::optional<std::string> elementNameFault(std::string_view name);

// Why `name` cannot stand as an attribute's name, or nothing when it can.
std::optional<std::string> attributeNameFault(std::string_view name);

// `name` in single quotes for a message, cut after 40 bytes at a character
// boundary.
std::string quotedName(std::string_view name);

}  // namespace QVPack
