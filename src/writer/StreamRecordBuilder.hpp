// The streaming engine's packer: builds the packed image while it reads
// the XML (writer/XmlEventReader), each element's record as the element
// closes, with no document tree. The records of an open element's
// children wait in that element's buffers; a finished section is stored
// once, with its own header in front of its children, and the image is
// put together at the end, each section in front of what it holds, the
// string table sorted in front of all. The value rules are the ones the
// record builder of both engines uses (format/Values).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QVPack {

// The packed image of the XML `text`. Throws the reader's refusals
// ("XML parsing error", the depth limit). A document the format refuses,
// or one with other than one root element, gives nothing: its message
// comes from the record builder over the whole document, whose checks run
// in the order the tree engine runs them. On success `release` lets the
// text go before the image is put together, as nothing points into it
// any more. A zero byte follows the text.
std::optional<std::string> streamPackedImage(std::string_view text, const std::function<void()>& release);

}  // namespace QVPack
