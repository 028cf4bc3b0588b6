/*
 * Counts lines and columns through XML text and turns refusals of that text into Failures that
 * name them. An XmlRefusal carries a byte offset; once a PlaceCounter or placeIn has made a place
 * of it, throwAt passes that on to one of the two throwing functions.
 */
#include "format/XmlErrors.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "format/Failure.hpp"

namespace QVPack {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t charactersIn(std::string_view bytes) {
    return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string tooDeepMessage(unsigned limit, std::size_t line) {
    return "XML elements are nested deeper than " + std::to_string(limit) + " levels, the limit (line " +
           std::to_string(line) + ")";
}

}  // namespace

void PlaceCounter::add(std::string_view bytes) {
    // The mark may be split between pieces, so its bytes are matched by their index in the whole
    // text. After one mismatch bomBytes_ stays behind that index, and no later byte can match.
    for (std::size_t i = 0; added_ + i < kByteOrderMark.size() && i < bytes.size(); ++i) {
        if (bomBytes_ == added_ + i && bytes[i] == kByteOrderMark[added_ + i]) ++bomBytes_;
    }
    added_ += bytes.size();
    const std::size_t lastFeed = bytes.rfind('\n');
    if (lastFeed == std::string_view::npos) {
        charactersInLine_ += charactersIn(bytes);
        return;
    }
    lineFeeds_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    charactersInLine_ = charactersIn(bytes.substr(lastFeed + 1));
}

TextPlace PlaceCounter::place() const {
    // A whole mark was counted as one character, as its last two bytes are continuation bytes.
    // Taking it off puts the byte behind the mark at column 1.
    const bool afterMark = lineFeeds_ == 0 && bomBytes_ == kByteOrderMark.size();
    return {lineFeeds_ + 1, charactersInLine_ + 1 - (afterMark ? 1 : 0)};
}

TextPlace placeIn(std::string_view text, std::size_t offset) {
    PlaceCounter counter;
    counter.add(text.substr(0, offset));
    return counter.place();
}

XmlRefusal::XmlRefusal(Kind kind, std::size_t offset, unsigned limit, std::size_t lineRead)
    : std::runtime_error(kind == Kind::Malformed ? "XML parsing error" : tooDeepMessage(limit, lineRead)),
      kind_(kind),
      offset_(offset),
      limit_(limit),
      lineRead_(lineRead) {}

void XmlRefusal::throwAt(std::optional<TextPlace> place) const {
    if (kind_ == Kind::Malformed) throwXmlParsingError(place);
    throwXmlTooDeep(limit_, place ? place->line : lineRead_);
}

void throwXmlParsingError(std::optional<TextPlace> place) {
    FailureDetail detail;
    if (place) {
        detail.line = place->line;
        detail.column = place->column;
    }
    throw Failure("XML parsing error", std::move(detail));
}

void throwXmlTooDeep(unsigned limit, std::size_t line) {
    FailureDetail detail;
    detail.line = line;
    throw Failure(tooDeepMessage(limit, line), std::move(detail));
}

}  // namespace QVPack
