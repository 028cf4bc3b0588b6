#include "tree/QVXMLWriter.hpp"

#include <exception>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <utility>

#include <boost/property_tree/xml_parser.hpp>

#include "format/XmlErrors.hpp"
#include "io/Files.hpp"
#include "stream/XmlEventReader.hpp"
#include "tree/BlankChanges.hpp"
#include "tree/PtreeView.hpp"
#include "tree/RecordBuilder.hpp"
#include "tree/StackBudget.hpp"
#include "tree/XmlNesting.hpp"

namespace QVPack {

using boost::property_tree::ptree;

namespace {

// The stack that packing takes, more than bench/stack measures (384 bytes
// a level, 72 KiB fixed): a quarter more per element level, in the XML
// reader (its parser and the tree it builds from the parsed nodes) and in
// the tree's destructor; 12 KiB more fixed, mostly the reader's parsed
// document, a local with room for its first 64 KiB of nodes.
constexpr StackCost kTreePackCost{84 << 10, 480};

// The XML reader takes a stream; this one reads the text in place.
class TextStreamBuffer : public std::streambuf {
public:
    explicit TextStreamBuffer(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

// The streaming engine's reader, reading for nothing but its refusal.
struct NoEvents {
    void open(std::string_view) {}
    void attribute(std::string_view, std::string_view) {}
    void close() {}
    void text(std::string_view, bool) {}
    void blanks() {}
    void comment(std::string_view) {}
};

// Where the streaming engine's reader refuses `text`, which the XML
// library refused: the place both engines name, counted where the
// streaming engine counts it, in the file at `path` read again (none for a
// pipe) or in the text given in memory. None where the reader takes the
// text (the library ran out of memory, say).
std::optional<TextPlace> refusedPlace(const std::string& text, const std::string* path) {
    try {
        NoEvents events;
        XmlEventReader<NoEvents, false>(text.c_str(), events, kMaxXmlDepth).run();
    } catch (const XmlRefusal& refusal) {
        return path != nullptr ? placeInFile(*path, refusal.offset()) : placeIn(text, refusal.offset());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

QVXMLWriter::QVXMLWriter(const std::string& path, ContentDigest* read) {
    std::string text = readXmlFile(path);
    if (read != nullptr) read->update(text.data(), text.size());
    load(std::move(text), &path);
}

QVXMLWriter::QVXMLWriter(XmlText xml) { load(std::string(xml.text), nullptr); }

void QVXMLWriter::load(std::string text, const std::string* path) {
    // The XML reader recurses once per level: bound the depth before it runs.
    requireStack(checkXmlNesting(text, kMaxXmlDepth), kTreePackCost, "The XML nests elements");
    ptree parsed;
    try {
        TextStreamBuffer buffer(text);
        std::istream in(&buffer);
        boost::property_tree::read_xml(in, parsed, boost::property_tree::xml_parser::trim_whitespace);
    } catch (...) {
        throwXmlParsingError(refusedPlace(text, path));
    }
    if (parsed.size() != 1) throw std::runtime_error("XML file must contain only 1 root level node");
    const ptree& root = parsed.front().second;
    const auto changes = blankChanges(text, root);
    // The tree holds copies of the text's names and values: the text goes
    // before the image is built beside the tree.
    std::string().swap(text);
    image_ = RecordBuilder<PtreeView>::packedImage(PtreeView(root), changes, lostTexts_);
}

void QVXMLWriter::save(const std::string& path, mode_t permissions, const WriteRequests& requests) const {
    writePackedFile(path, image_, permissions, requests);
}

std::string QVXMLWriter::packedImage() const { return image_; }

}  // namespace QVPack
