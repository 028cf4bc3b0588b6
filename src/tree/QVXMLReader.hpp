// The unpacking converter of the tree engine: loads a packed file into a
// property tree and writes that tree with the XML library's writer. It is
// the reference that the streaming engine (QVXMLStreamReader) matches.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "io/Files.hpp"
#include "io/Sources.hpp"

namespace QVPack {

class QVXMLReader {
public:
    // Reads and decodes the whole packed file; throws std::runtime_error
    // ("File not found", "Wrong header magic", ...) when it cannot.
    explicit QVXMLReader(const std::string& path);
    explicit QVXMLReader(PackedImage image);
    explicit QVXMLReader(PackedBytes image);
    QVXMLReader(const QVXMLReader&) = delete;
    QVXMLReader& operator=(const QVXMLReader&) = delete;

    // Writes the tree as XML text to `path`; throws std::runtime_error with
    // the path and "cannot open file", or "write error" and the reason.
    // A new file there gets the usual 0666 less the umask, within
    // `permissions` (see outputPermissions); does what `requests` asks
    // beside (see writeXmlFile).
    void save(const std::string& path, mode_t permissions, const WriteRequests& requests = {}) const;
    // Writes the tree as XML text to `out`, which the caller checks.
    void write(std::ostream& out) const;
    // The tree engine does not watch what it writes for what unpacking
    // notes: its notes always take the walk.
    static void watchNotes() {}
    static bool mayHaveNotes() { return true; }

private:
    void load(std::string_view image);

    boost::property_tree::ptree tree_;
};

}  // namespace QVPack
