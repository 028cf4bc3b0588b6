// The text of an XML document to pack. A file is read into a buffer that
// is not filled with zeros first (for a large document that filling costs
// about as much as the reading); a text given in memory is copied. Either
// way a zero byte follows the text, where the reader meets its end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "format/XmlErrors.hpp"

#include "io/ContentDigest.hpp"
#include "io/Files.hpp"
#include "io/Sources.hpp"

namespace QVPack {

class XmlSource {
public:
    // Reads the file at `path`, its bytes going into `read` too when given;
    // throws as readXmlImage does when it cannot be opened or read.
    explicit XmlSource(const std::string& path, ContentDigest* read = nullptr);
    explicit XmlSource(XmlText xml);
    XmlSource(const XmlSource&) = delete;
    XmlSource& operator=(const XmlSource&) = delete;

    // The text, which a zero byte follows, to be decoded where it stands.
    char* data() { return fromFile_ ? file_.data() : text_.data(); }
    // Lets the text go.
    void release();
    // The place of the byte at `offset` in the text as it was given, which
    // decoding in place has changed: counted in the caller's bytes, or in
    // the file read again; not known where the file cannot be read again
    // to there (a pipe).
    std::optional<TextPlace> placeOf(std::size_t offset) const;

private:
    ByteImage file_;
    std::string text_;
    bool fromFile_;
    std::string path_;           // the file's
    std::string_view original_;  // the caller's bytes

};

}  // namespace QVPack
