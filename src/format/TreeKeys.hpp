// The keys of the tree form with a meaning of their own in the XML form:
// the attributes, the comments and the extra text of an element, and the
// children that hold a matrix's rows.
#pragma once

#include <array>
#include <string_view>

namespace QVPack {

constexpr std::string_view kAttributesKey = "<xmlattr>";
constexpr std::string_view kCommentKey = "<xmlcomment>";
constexpr std::string_view kTextKey = "<xmltext>";

constexpr std::array<std::string_view, 4> kRowNames = {"row0", "row1", "row2", "row3"};

}  // namespace QVPack
