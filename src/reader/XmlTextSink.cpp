/*
 * Turns the decoder's calls into indented XML text held in memory chunks. Opening an element takes
 * the slot of open_ for its level, value and attributes fill that slot, and head writes the start
 * tag from it, so those two must come before head. Children then use the deeper slots, and close
 * writes the end tag by what head recorded. An element that goes through writeTree comes out whole
 * instead, its tags included.
 */
#include "reader/XmlTextSink.hpp"

#include <array>
#include <sstream>

#include <boost/property_tree/detail/xml_parser_write.hpp>

#include "format/Values.hpp"
#include "reader/XmlOutput.hpp"

namespace QVPack {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The entities the XML writer writes for markup characters in texts and
// attribute values.
constexpr std::array<const char*, 256> makeEntities() {
    // The empty braces set the whole table to null, which escaped takes to mean that the byte is
    // written as it stands.
    std::array<const char*, 256> entities{};
    entities['<'] = "&lt;";
    entities['>'] = "&gt;";
    entities['&'] = "&amp;";
    entities['"'] = "&quot;";
    entities['\''] = "&apos;";
    return entities;
}
constexpr auto kEntities = makeEntities();

}  // namespace

void TextChunks::startChunk() {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkSize);
}

// Gives the chunk that takes the next piece, without regrowing one that holds text. With 1,048,570
// bytes in a chunk of capacity 1,048,576, a 10-byte piece starts a new chunk. A piece larger than
// a chunk goes whole into an empty one, which grows for it.
std::string& TextChunks::room(std::size_t size) {
    std::string& last = chunks_.back();
    if (last.size() + size <= last.capacity() || last.empty()) return last;
    startChunk();
    return chunks_.back();
}

void TextChunks::append(std::string_view text) { room(text.size()).append(text); }

void TextChunks::append(std::size_t count, char c) { room(count).append(count, c); }

std::string TextChunks::joined() const {
    std::string text;
    for (const std::string& chunk : chunks_) text += chunk;
    return text;
}

XmlTextSink::XmlTextSink(TextChunks& out, std::size_t usableNames) : out_(out), usableNames_(usableNames) {
    out_.append(kDeclaration);
}

XmlTextSink::Element XmlTextSink::root() { return open(0, "root"); }

XmlTextSink::Element XmlTextSink::child(Element parent, std::uint16_t, std::string_view name) {
    return open(parent.level + 1, name);
}

// Resets every field, since the slot may still hold an earlier element of the same level. Resizing
// can move the slots, so an Element carries its level and not a pointer. The name is a view whose
// bytes must last until close.
XmlTextSink::Element XmlTextSink::open(std::size_t level, std::string_view name) {
    if (open_.size() <= level) open_.resize(level + 1);
    Open& element = open_[level];
    element.name = name;
    element.text.clear();
    element.mark = nullptr;
    element.matrix = {};
    element.attributes.clear();
    element.hasElements = false;
    element.selfClosed = false;
    return {level};
}

void XmlTextSink::value(Element element, const LeafValue& value) {
    Open& open = open_[element.level];
    // The text is copied, but the mark and the matrix are only pointed at and must stay valid
    // until head has written them.
    open.text.assign(value.form.text);
    open.mark = value.form.mark;
    open.matrix = value.matrix;
}

void XmlTextSink::attributes(Element element, const std::vector<Attribute>& attributes) {
    open_[element.level].attributes = attributes;
}

// The start tag, the text and what the value adds as children: as the
// XML writer lays them out, the text on a line of its own when the element
// has children, and an element with neither text nor children (attributes
// apart) closed in its start tag.
void XmlTextSink::head(Element element, bool childElements) {
    const std::size_t level = element.level;
    Open& open = open_[level];
    // A mark or a matrix counts as a child because it takes lines of its own; close then indents
    // the end tag to match.
    open.hasElements = open.mark != nullptr || !open.matrix.empty() || childElements;
    indent(level);
    out_.append("<");
    out_.append(open.name);
    for (const Attribute& attribute : open.attributes) {
        out_.append(" ");
        out_.append(attribute.name);
        out_.append("=\"");
        escaped(attribute.text);
        out_.append("\"");
    }
    if (open.text.empty() && !open.hasElements) {
        out_.append("/>\n");
        open.selfClosed = true;
        return;
    }
    out_.append(open.hasElements ? ">\n" : ">");
    if (!open.text.empty()) {
        if (open.hasElements) indent(level + 1);
        escaped(open.text);
        if (open.hasElements) out_.append("\n");
    }
    writeChildrenOfValue(open, level + 1);
}

void XmlTextSink::writeChildrenOfValue(const Open& element, std::size_t level) {
    if (element.mark != nullptr) {
        indent(level);
        out_.append("<!--");
        out_.append(element.mark);
        out_.append("-->\n");
    }
    if (element.matrix.empty()) return;
    for (std::size_t row = 0; row < kRowNames.size(); ++row) {
        indent(level);
        out_.append("<");
        out_.append(kRowNames[row]);
        out_.append(">");
        escaped(matrixRowText(element.matrix, row, rowText_));
        out_.append("</");
        out_.append(kRowNames[row]);
        out_.append(">\n");
    }
}

void XmlTextSink::close(Element element) {
    const Open& open = open_[element.level];
    if (open.selfClosed) return;
    if (open.hasElements) indent(element.level);
    out_.append("</");
    out_.append(open.name);
    out_.append(">\n");
}

void XmlTextSink::writeTree(Element element, const boost::property_tree::ptree& node) {
    std::ostringstream text;
    boost::property_tree::xml_parser::write_xml_element(text, std::string(open_[element.level].name), node,
                                                        static_cast<int>(element.level), xmlWriterSettings());
    out_.append(text.str());
}

// A text of spaces only starts with "&#32;", so that the reader's trimming
// leaves a space; other texts have their markup characters as entities.
void XmlTextSink::escaped(std::string_view text) {
    // Without this test an empty text would pass for one of spaces only, and size() - 1 would wrap
    // round to a huge count.
    if (text.empty()) return;
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        out_.append("&#32;");
        out_.append(text.size() - 1, ' ');
        return;
    }
    // The text not yet written begins at run: for a&b, a goes out, then the entity, run becomes 2,
    // and the append after the loop writes b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        const char* entity = kEntities[static_cast<unsigned char>(text[i])];
        if (entity == nullptr) continue;
        out_.append(text.substr(run, i - run));
        out_.append(entity);
        run = i + 1;
    }
    out_.append(text.substr(run));
}

}  // namespace QVPack
