// The packing converter of the tree engine: parses XML text into a
// property tree with the XML library's reader and writes that tree as a
// packed file. It is the reference that the streaming engine
// (QVXMLStreamWriter) matches.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "io/ContentDigest.hpp"
#include "io/Files.hpp"
#include "io/Sources.hpp"

namespace QVPack {

class QVXMLWriter {
public:
    // Parses the XML file and packs it; throws std::runtime_error ("XML
    // parsing error", "XML file must contain only 1 root level node", the
    // nesting limit, or why the format cannot hold the tree), the first
    // and the nesting limit a Failure naming the place that the streaming
    // engine names. The file's
    // bytes go into `read` too, when given.
    explicit QVXMLWriter(const std::string& path, ContentDigest* read = nullptr);
    explicit QVXMLWriter(XmlText xml);
    QVXMLWriter(const QVXMLWriter&) = delete;
    QVXMLWriter& operator=(const QVXMLWriter&) = delete;

    // Writes the packed file to `path`; throws "Can't open the file", or
    // "Can't write the file" and the reason.
    // A new file there gets the usual 0666 less the umask, within
    // `permissions` (see outputPermissions); does what `requests` asks
    // beside (see writePackedFile).
    void save(const std::string& path, mode_t permissions, const WriteRequests& requests = {}) const;
    // The bytes of the packed file.
    std::string packedImage() const;
    // How many of the document's texts will not come back as written when
    // the packed file is unpacked (see appendMarkedValue).
    std::size_t lostTexts() const { return lostTexts_; }

private:
    // Packs `text`, read from the file at `path` or (nullptr) given in memory.
    void load(std::string text, const std::string* path);

    std::string image_;
    std::size_t lostTexts_ = 0;
};

}  // namespace QVPack
