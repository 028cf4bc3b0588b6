// The unpacking converter of the streaming engine: decodes the packed file
// and writes its XML text directly, with no tree between. The same bytes
// and messages as the tree engine (QVXMLReader), in a fraction of the time
// and memory. A file is refused part-way through its text: a destination
// that is replaced whole then keeps what it held, and one written in place
// (a FIFO, a device) is written only once a first decoding has passed.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "io/Files.hpp"
#include "io/Sources.hpp"

namespace QVPack {

class QVXMLStreamReader {
public:
    // Reads the whole packed file; throws std::runtime_error ("File not
    // found") when it cannot. What it holds is checked as it is written.
    explicit QVXMLStreamReader(const std::string& path);
    explicit QVXMLStreamReader(const PackedImage& image);
    explicit QVXMLStreamReader(PackedBytes image);
    QVXMLStreamReader(const QVXMLStreamReader&) = delete;
    QVXMLStreamReader& operator=(const QVXMLStreamReader&) = delete;

    // Writes the XML text to `path`; throws std::runtime_error with the
    // message of a refused file ("Wrong header magic", ...), as QVXMLReader
    // does when constructed, or with the path and "cannot open file", or
    // "write error" and the reason.
    // A new file there gets the usual 0666 less the umask, within
    // `permissions` (see outputPermissions); does what `requests` asks
    // beside (see writeXmlFile).
    void save(const std::string& path, mode_t permissions, const WriteRequests& requests = {}) const;
    // Writes the XML text to `out`, which the caller checks, once the whole
    // file has been decoded: a refused file writes nothing.
    void write(std::ostream& out) const;
    // Asks writing to watch for what unpacking notes; after it, false when
    // the file has none, so that unpackNotes would find none (see
    // XmlTextSink::mayHaveNotes).
    void watchNotes() { watchNotes_ = true; }
    bool mayHaveNotes() const { return mayHaveNotes_; }

private:
    void check() const;
    void writeText(std::ostream& out) const;
    // Only the first decoding prints the notice of each encrypted section:
    // any later one goes as far as it went.
    bool noticesPrinted() const;

    ByteImage owned_;  // the bytes read or copied, unless borrowed
    std::string_view image_;
    mutable bool decoded_ = false;
    bool watchNotes_ = false;
    mutable bool mayHaveNotes_ = true;
};

}  // namespace QVPack
