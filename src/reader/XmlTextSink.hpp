// Writes the XML text of a decoded packed file directly, byte for byte as
// the XML library's writer writes the tree that TreeSink would build: the
// streaming engine's sink. The text is kept in memory in chunks, so it is
// written only once the whole file has been decoded, and growing it never
// copies what is already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "reader/PackedDecoder.hpp"
#include "reader/TreeSink.hpp"

namespace QVPack {

// Text appended in pieces and kept in blocks of about a mebibyte.
class TextChunks {
public:
    TextChunks() { startChunk(); }
    void append(std::string_view text);
    void append(std::size_t count, char c);
    const std::vector<std::string>& chunks() const { return chunks_; }
    std::string joined() const;

private:
    std::string& room(std::size_t size);
    void startChunk();
    std::vector<std::string> chunks_;
};

class XmlTextSink {
public:
    struct Element {
        std::size_t level;
    };
    static constexpr bool kMergesRecords = false;

    XmlTextSink(TextChunks& out, std::size_t usableNames);

    Element root();
    Element child(Element parent, std::uint16_t nameIndex, std::string_view name);
    void value(Element element, const LeafValue& value);
    void attributes(Element element, const std::vector<Attribute>& attributes);
    void head(Element element, bool childElements);
    void close(Element element);

    // Writes the element from the tree that `decode` builds with a
    // TreeSink: for a record whose content continues in a nested record.
    template <class Decode>
    void writeFromTree(Element element, Decode&& decode) {
        boost::property_tree::ptree node;
        TreeSink tree(node, usableNames_);
        decode(tree);
        writeTree(element, node);
    }

private:
    // An element from its name to its end tag.
    struct Open {
        std::string_view name;
        std::string text;
        const char* mark = nullptr;
        std::string_view matrix;
        std::vector<Attribute> attributes;
        bool hasElements = false;
        bool selfClosed = false;
    };

    Element open(std::size_t level, std::string_view name);
    void writeTree(Element element, const boost::property_tree::ptree& node);
    void writeChildrenOfValue(const Open& element, std::size_t level);
    void indent(std::size_t level) { out_.append(level, '\t'); }
    void escaped(std::string_view text);

    TextChunks& out_;
    std::size_t usableNames_;
    std::vector<Open> open_;  // by level, reused from element to element
    std::string rowText_;
};

}  // namespace QVPack
