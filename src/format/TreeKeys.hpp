// The keys of the tree form with a meaning of their own in the XML form:
// the root's name, the attributes, the comments and the extra text of an
// element, and the children that hold a matrix's rows.
#pragma once

#include <array>
#include <string_view>

namespace QVPack {

// The root record has no name in a packed file: its element is this.
constexpr std::string_view kRootName = "root";
constexpr std::string_view kAttributesKey = "<xmlattr>";
constexpr std::string_view kCommentKey = "<xmlcomment>";
constexpr std::string_view kTextKey = "<xmltext>";

constexpr std::array<std::string_view, 4> kRowNames = {"row0", "row1", "row2", "row3"};

}  // namespace QVPack
