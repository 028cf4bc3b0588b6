// Reading the sources and writing the destinations of both directions and
// both engines. A regular destination is replaced only by a complete file:
// the output goes to a temporary file beside it, which takes its place once
// all of it is written, so a failed call leaves the destination as it was.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace QVPack {

// Puts a whole output into the stream it is given.
using OutputWriter = std::function<void(std::ostream&)>;

// The bytes of the packed file at `path`; throws "File not found" when it
// cannot be opened or read (a missing file, a directory, no permission).
std::string readPackedFile(const std::string& path);

// The bytes of the XML file at `path`; throws "XML parsing error" when it
// cannot be opened or read.
std::string readXmlFile(const std::string& path);

// Writes `image` to `path`; throws "Can't open the file", or "Can't write
// the file: " and the system's reason.
void writePackedFile(const std::string& path, const std::string& image);

// Writes what `write` puts into its stream to `path`; throws the path and
// ": cannot open file", or the path and ": write error: " and the system's
// reason. A failed stream is reported so whatever `write` throws on it.
void writeXmlFile(const std::string& path, const OutputWriter& write);

}  // namespace QVPack
