// A bound on how deeply an XML text nests its elements, checked before the
// text reaches the XML library, whose parser recurses once per level.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <string>

#include "format/XmlErrors.hpp"

namespace QVPack {

// The deepest element level of `text` (the root element is level 1, and an
// empty element counts at its own level), found by walking the markup as
// the XML library's parser walks it, without recursion. Where the parser
// would refuse the text, the walk ends: the parser never reaches anything
// after that point. Counting stops once it passes `stopAbove`.
unsigned xmlNestingDepth(const std::string& text, unsigned stopAbove);

// The deepest element level of `text`; throws std::runtime_error naming
// `limit` (and the line) when an element lies more than `limit` levels
// deep.
unsigned checkXmlNesting(const std::string& text, unsigned limit);

}  // namespace QVPack
