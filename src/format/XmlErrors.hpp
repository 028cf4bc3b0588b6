// The XML form's depth limit, the refusals of XML text that both engines
// give in the same words, and the place in the text that they name.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "format/Layout.hpp"

namespace QVPack {

// The deepest an XML document may nest: the root element, sections down
// to the deepest allowed, a leaf value in the deepest section and the rows
// of a matrix in that leaf.
constexpr unsigned kMaxXmlDepth = kMaxNestingDepth + 3;

// A place in XML text, both from 1: lines end at each line feed (so CR LF
// ends one as LF does), and columns count characters, each byte that is
// not a UTF-8 continuation byte starting one; the byte-order mark at the
// start of the text is no character.
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Counts the place behind the bytes of a text given in pieces, in order.
class PlaceCounter {
public:
    void add(std::string_view bytes);
    TextPlace place() const;
    std::size_t bytesAdded() const { return added_; }

private:
    std::size_t added_ = 0;
    std::size_t lineFeeds_ = 0;
    std::size_t charactersInLine_ = 0;
    std::size_t bomBytes_ = 0;  // how many of the first bytes begin a byte-order mark
};

// The place of the byte at `offset` in `text`.
TextPlace placeIn(std::string_view text, std::size_t offset);

// The streaming engine's XML reader refuses a document at a byte of its
// text: by the offset of that byte, which the converter that holds the
// text as it was read names as a place (decoding in place changes the
// bytes behind it). what() is the refusal's message with `lineRead`, the
// line the reader counted, for any caller that names no place.
class XmlRefusal : public std::runtime_error {
public:
    enum class Kind { Malformed, TooDeep };
    XmlRefusal(Kind kind, std::size_t offset, unsigned limit = 0, std::size_t lineRead = 0);

    std::size_t offset() const { return offset_; }
    // Throws the refusal, at `place` if known; an element too deep is
    // named by the line the reader counted where the place is not known.
    [[noreturn]] void throwAt(std::optional<TextPlace> place) const;

private:
    Kind kind_;
    std::size_t offset_;
    unsigned limit_;
    std::size_t lineRead_;
};

// The refusal of any text the parser refuses, at `place` where known.
[[noreturn]] void throwXmlParsingError(std::optional<TextPlace> place = std::nullopt);
// The refusal of an element more than `limit` levels deep, on `line`.
[[noreturn]] void throwXmlTooDeep(unsigned limit, std::size_t line);

}  // namespace QVPack
