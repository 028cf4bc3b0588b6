// A bound on how deeply an XML text nests its elements, checked before the
// text reaches the XML library, whose parser recurses once per level.
#pragma once

#include <string_view>

namespace QVPack {

// Throws std::runtime_error naming `limit` when an element of `text` lies
// more than `limit` levels deep (the root element is level 1). Follows the
// parser's own reading of tags, comments, CDATA, processing instructions and
// document types; where the parser would fail, the scan stops and leaves
// the report to it.
void checkXmlNesting(std::string_view text, unsigned limit);

}  // namespace QVPack
