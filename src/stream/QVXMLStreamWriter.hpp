// The packing converter of the streaming engine: builds the packed image
// while its own XML reader (stream/XmlEventReader), which reads as the
// XML library's parser does, reads the text (stream/StreamRecordBuilder),
// and names the refusal of a document the format cannot hold in the same
// pass. The same bytes and messages as the tree engine (QVXMLWriter), in
// a fraction of the time and memory, and on any stack: nothing recurses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "io/Files.hpp"
#include "io/Sources.hpp"
#include "io/XmlSource.hpp"
#include "stream/StreamRecordBuilder.hpp"

namespace QVPack {

class QVXMLStreamWriter {
public:
    // Reads the XML file; throws std::runtime_error ("XML parsing error",
    // "XML file must contain only 1 root level node", or the nesting
    // limit), as QVXMLWriter does, the first and the last a Failure with
    // the place refused. The file's bytes go into `read` too, when given.
    explicit QVXMLStreamWriter(const std::string& path, ContentDigest* read = nullptr);
    explicit QVXMLStreamWriter(XmlText xml);
    QVXMLStreamWriter(const QVXMLStreamWriter&) = delete;
    QVXMLStreamWriter& operator=(const QVXMLStreamWriter&) = delete;

    // Builds the whole packed file in memory, then writes it to `path`;
    // throws "Can't open the file", or "Can't write the file" and the reason.
    // A new file there gets the usual 0666 less the umask, within
    // `permissions` (see outputPermissions); does what `requests` asks
    // beside (see writePackedFile).
    void save(const std::string& path, mode_t permissions, const WriteRequests& requests = {}) const;
    // The bytes of the packed file; throws for a document the format cannot
    // hold. A writer that is done with gives them up rather than copying them.
    std::string packedImage() const&;
    std::string packedImage() &&;
    // How many of the document's texts will not come back as written when
    // the packed file is unpacked, as QVXMLWriter counts them.
    std::size_t lostTexts() const { return packed_.lostTexts; }

private:
    // Packs the source, letting its text go as soon as the image no longer
    // needs it.
    explicit QVXMLStreamWriter(XmlSource&& source);
    // Packs the source; a text the reader refuses is refused naming its
    // place (format/XmlErrors).
    static StreamPack packedFrom(XmlSource& source);
    // The image, or throws the refusal.
    const std::string& image() const;

    StreamPack packed_;
};

}  // namespace QVPack
