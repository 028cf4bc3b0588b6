// The XML form's depth limit and the refusals of XML text that both
// engines give in the same words.
#pragma once

#include <cstddef>

#include "format/Layout.hpp"

namespace QVPack {

// The deepest an XML document may nest: the root element, sections down
// to the deepest allowed, a leaf value in the deepest section and the rows
// of a matrix in that leaf.
constexpr unsigned kMaxXmlDepth = kMaxNestingDepth + 3;

// The refusal of any text the parser refuses.
[[noreturn]] void throwXmlParsingError();
// The refusal of an element more than `limit` levels deep, on `line`.
[[noreturn]] void throwXmlTooDeep(unsigned limit, std::size_t line);

}  // namespace QVPack
