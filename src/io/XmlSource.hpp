// The text of an XML document to pack. A file is read into a buffer that
// is not filled with zeros first (for a large document that filling costs
// about as much as the reading); a text given in memory is kept as it is.
// Either way a zero byte follows the text, where the reader meets its end.
#pragma once

#include <string>

#include "io/ContentDigest.hpp"
#include "io/Files.hpp"
#include "io/Sources.hpp"

namespace QVPack {

class XmlSource {
public:
    // Reads the file at `path`, its bytes going into `read` too when given;
    // throws "XML parsing error" when it cannot be opened or read.
    explicit XmlSource(const std::string& path, ContentDigest* read = nullptr);
    explicit XmlSource(XmlText xml);
    XmlSource(const XmlSource&) = delete;
    XmlSource& operator=(const XmlSource&) = delete;

    // The text, which a zero byte follows, to be decoded where it stands.
    char* data() { return fromFile_ ? file_.data() : text_.data(); }
    // Lets the text go.
    void release();

private:
    ByteImage file_;
    std::string text_;
    bool fromFile_;
};

}  // namespace QVPack
