// The tree engine's account of what trimming and collapsing blanks did to
// each element's text (format/TextBlanks): the parsed tree keeps only the
// trimmed texts, so the XML text is read once more, by the streaming
// engine's reader, before it goes.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <string>
#include <unordered_map>

#include <boost/property_tree/ptree.hpp>

#include "format/TextBlanks.hpp"

namespace QVPack {

// The nodes of `root` (the tree parsed from `text`, its root element's
// node) whose texts changed, each with its change; elements whose texts
// stand as written are not in it. Reads `text` in place.
std::unordered_map<const boost::property_tree::ptree*, BlankChange> blankChanges(
    std::string& text, const boost::property_tree::ptree& root);

}  // namespace QVPack
