// The streaming engine's packer: builds the packed image while it reads
// the XML (stream/XmlEventReader), each element's record as the element
// closes, with no document tree. The records of an open element's
// children wait in that element's buffers; a finished section is stored
// once, with its own header in front of its children, and the image is
// put together at the end, each section in front of what it holds, the
// string table sorted in front of all. The value rules are the ones the
// tree engine's record builder uses (format/Values), and so is the order
// of the checks: a document the format refuses is read on to its end,
// checking without storing, for the refusal the tree engine would name
// first.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QVPack {

// What packing an XML text gives: the image, or why the format refuses
// the document; and, for an image, how many of the document's texts will
// not come back as written when it is unpacked (see appendMarkedValue).
struct StreamPack {
    std::optional<std::string> image;
    std::string refusal;
    std::size_t lostTexts = 0;
};

// Packs the XML `text`, which a zero byte follows, decoding its values
// where they stand. Throws the reader's
// refusals ("XML parsing error", the depth limit) and "XML file must
// contain only 1 root level node", as the tree engine's reader does. On
// success `release` lets the text go once the string table, whose names
// point into it, is written, before the records are put together.
StreamPack streamPackedImage(char* text, const std::function<void()>& release);

}  // namespace QVPack
