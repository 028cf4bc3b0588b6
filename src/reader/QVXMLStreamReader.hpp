// The unpacking converter of the streaming engine: decodes the packed file
// and writes its XML text directly, with no tree between. The same bytes
// and messages as the tree engine (QVXMLReader), in a fraction of the time
// and memory: the file is decoded once to check it, and once more as its
// text is written.
#pragma once

#include <iosfwd>
#include <string>

#include "format/Inputs.hpp"

namespace QVPack {

class QVXMLStreamReader {
public:
    // Reads and checks the whole packed file; throws std::runtime_error
    // ("File not found", "Wrong header magic", ...) when it cannot, as
    // QVXMLReader does.
    explicit QVXMLStreamReader(const std::string& path);
    explicit QVXMLStreamReader(PackedImage image);
    QVXMLStreamReader(const QVXMLStreamReader&) = delete;
    QVXMLStreamReader& operator=(const QVXMLStreamReader&) = delete;

    // Writes the XML text to `path`; throws std::runtime_error with the
    // path and "cannot open file", or "write error" and the reason.
    void save(const std::string& path) const;
    // Writes the XML text to `out`, which the caller checks.
    void write(std::ostream& out) const;

private:
    void check() const;

    std::string image_;
};

}  // namespace QVPack
