#include "stream/XmlTextSink.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "format/StrictXml.hpp"
#include "format/Values.hpp"
#include "format/XmlCharClasses.hpp"
#include "kernels/TextScans.hpp"

namespace QVPack {
namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The entities of the markup characters, each padded to one 8-byte store;
// empty for every other character.
struct Entity {
    char text[8];
    std::uint8_t size;
};
constexpr std::size_t kLongestEntity = [] {
    std::size_t longest = 0;
    for (const XmlEntity& markup : kXmlEntities) longest = std::max(longest, markup.text.size());
    return longest;
}();
static_assert(kLongestEntity <= sizeof(Entity::text), "each entity fits its store");
constexpr std::array<Entity, 256> makeEntities() {
    std::array<Entity, 256> entities{};
    for (const XmlEntity& markup : kXmlEntities) {
        Entity& entity = entities[static_cast<unsigned char>(markup.character)];
        for (const char c : markup.text) entity.text[entity.size++] = c;
    }
    return entities;
}
constexpr auto kEntities = makeEntities();

// How many bytes from `in` on come before the first markup character, or
// before `end`: sixteen at a time with the vector scan.
std::size_t plainRun(const char* in, const char* end, bool vectorScan) {
    const char* at = in;
#ifdef QVXML_VECTOR_X86
    for (; vectorScan && end - at >= 16; at += 16) {
        if (const unsigned found = TextScans::markupIn16(at)) {
            return static_cast<std::size_t>(at - in) + static_cast<std::size_t>(__builtin_ctz(found));
        }
    }
#else
    static_cast<void>(vectorScan);
#endif
    while (at != end && !isXmlMarkup(*at)) ++at;
    return static_cast<std::size_t>(at - in);
}

// Writes `text` with its markup characters as entities at `out`, which
// has room for kLongestEntity times its size and kCopySlack bytes more.
char* writeEscaped(char* out, std::string_view text, bool vectorScan) {
    const char* in = text.data();
    const char* const end = in + text.size();
    for (;;) {
        const std::size_t run = plainRun(in, end, vectorScan);
        out = copyBytes(out, in, run);
        in += run;
        if (in == end) return out;
        const Entity& entity = kEntities[static_cast<unsigned char>(*in++)];
        std::memcpy(out, entity.text, sizeof entity.text);
        out += entity.size;
    }
}

// The most of a text escaped in one room: small enough for the smallest
// output buffer.
constexpr std::size_t kEscapedPiece = 512;

char* copy(char* out, std::string_view text) { return copyBytes(out, text.data(), text.size()); }

// Writes the text of a leaf's value at `out` and returns its end; nullptr
// where the value is written otherwise: an encrypted value, a matrix, or
// a text that needs a mark. A string comes here only when its text is
// written as it is.
char* writeLeafText(char* out, const LeafPayload& payload) {
    const std::string_view bytes = payload.bytes;
    switch (payload.type) {
        case TYPE_STRING:
            return copy(out, bytes);
        case TYPE_INT:
            return writeIntegerText(out, loadInteger(bytes));
        case TYPE_FLOAT:
            if (bytes.size() == kMatrixSize || !floatsNeedNoMark(bytes)) return nullptr;
            return writeFloatListText(out, bytes);
        case TYPE_BOOL:
            return copy(out, booleanText(bytes.size()).text);
        case TYPE_BLOB: {
            char* const end = writeBase64(out, bytes);
            return markFor(TYPE_BLOB, {out, static_cast<std::size_t>(end - out)}, bytes) == nullptr ? end : nullptr;
        }
        default:
            return nullptr;
    }
}

}  // namespace

void TextOutput::flush() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(end_ - buffer_.get()));
    end_ = buffer_.get();
}

void TextOutput::appendLarge(std::string_view text) {
    flush();
    if (text.size() > room()) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    append(text);
}

TagCache::Slot TagCache::render(std::string_view name) {
    const Slot slot{static_cast<std::uint32_t>(bytes_.size() - kCopySlack), static_cast<std::uint16_t>(name.size() + 2),
                    static_cast<std::uint16_t>(name.size() + 4)};
    bytes_.resize(slot.offset);
    const auto append = [this](std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); };
    append("<");
    append(name);
    append("></");
    append(name);
    append(">\n");
    bytes_.resize(bytes_.size() + kCopySlack, '\0');
    if (!isXmlName(name)) namesAreXml_ = false;
    return slot;
}

XmlTextSink::XmlTextSink(TextOutput& out, std::size_t usableNames, std::size_t nameBytes, bool watchNotes)
    : out_(out), tags_(usableNames, nameBytes), rootTags_(tags_.render(kRootName)), watchNotes_(watchNotes) {
    for (std::size_t row = 0; row < kRowNames.size(); ++row) rowTags_[row] = tags_.render(kRowNames[row]);
    out_.append(kDeclaration);
}

XmlTextSink::Element XmlTextSink::root() { return open(0, rootTags_); }

XmlTextSink::Element XmlTextSink::child(Element parent, std::uint16_t nameIndex, std::string_view name) {
    return open(parent.level + 1, tags_.slot(nameIndex, name));
}

void XmlTextSink::writeElement(std::size_t level, TagCache::Slot name, const LeafValue& value) {
    const Element element = open(level, name);
    this->value(element, value);
    writeBeforeChildren(element, false);
    close(element);
}

XmlTextSink::Element XmlTextSink::open(std::size_t level, TagCache::Slot name) {
    if (open_.size() <= level) open_.resize(level + 1);
    Open& element = open_[level];
    element.name = name;
    element.value = {};
    element.matrix = {};
    element.tagStarted = false;
    element.hasElements = false;
    element.selfClosed = false;
    return {level};
}

void XmlTextSink::value(Element element, const LeafValue& value, const LeafPayload& payload) {
    watch(payload.type, value.form);
    this->value(element, value);
}

void XmlTextSink::value(Element element, const LeafValue& value) {
    Open& open = open_[element.level];
    open.value = value.form;
    open.matrix = value.matrix;
}

// An element with attributes is never written in one piece: its start tag
// is begun here and each attribute written as it comes.
void XmlTextSink::attributes(Element element) {
    Open& open = open_[element.level];
    startTag(element.level, open.name);
    open.tagStarted = true;
}

void XmlTextSink::attribute(Element, std::string_view name, std::string_view text) {
    mayHaveNotes_ = true;  // attributes are rare: their notes are left to the walk
    out_.append(" ");
    out_.append(name);
    out_.append("=\"");
    escaped(text);
    out_.append("\"");
}

// The start tag but its ">".
void XmlTextSink::startTag(std::size_t level, TagCache::Slot name) {
    indent(level);
    const TagCache::Tags tags = tags_.tags(name);
    out_.append({tags.start, tags.startSize - 1});
}

// The start tag, the text and what the value adds as children: as the
// XML writer lays them out, the text on a line of its own when the element
// has children, and an element with neither text nor children (attributes
// apart) closed in its start tag.
// A section (not the root) with neither attributes nor child elements
// packs back as a value.
void XmlTextSink::startChildren(Element element, bool childElements) {
    if (!childElements && element.level > 0 && !open_[element.level].tagStarted) mayHaveNotes_ = true;
    writeBeforeChildren(element, childElements);
}

void XmlTextSink::writeBeforeChildren(Element element, bool childElements) {
    const std::size_t level = element.level;
    Open& open = open_[level];
    open.hasElements = open.value.mark != nullptr || !open.matrix.empty() || childElements;
    if (!open.hasElements && !open.tagStarted && writeTextLeaf(level, open.name, open.value)) {
        open.selfClosed = true;  // nothing is left for close()
        return;
    }
    if (!open.tagStarted) startTag(level, open.name);
    if (open.value.text.empty() && !open.hasElements) {
        out_.append("/>\n");
        open.selfClosed = true;
        return;
    }
    out_.append(open.hasElements ? ">\n" : ">");
    if (!open.value.text.empty()) {
        if (open.hasElements) indent(level + 1);
        text(open.value);
        if (open.hasElements) out_.append("\n");
    }
    writeChildrenOfValue(open, level + 1);
}

// The texts of numbers, booleans, base64 and most strings are written
// straight into the output between their tags; the rest go the general
// way, with the text that leafValue() gives them.
void XmlTextSink::writeLeaf(std::size_t level, TagCache::Slot name, const LeafPayload& payload) {
    const bool string = payload.type == TYPE_STRING;
    TextForm form;
    if (string) {
        form = stringText(payload.bytes);
        mayHaveNotes_ |= !form.plainString;
    }
    if (!string || (form.mark == nullptr && !form.needsEntities && !form.text.empty())) {
        const TagCache::Tags tags = tags_.tags(name);
        char* at = out_.reserve(level + tags.startSize + leafTextRoom(payload) + tags.endSize + kCopySlack);
        if (at != nullptr) {
            at = copyPadded(writeTabs(at, level), tags.start, tags.startSize);
            if (char* const end = writeLeafText(at, payload)) return out_.commit(copyPadded(end, tags.end, tags.endSize));
        } else if (payload.type == TYPE_FLOAT && floatsNeedNoMark(payload.bytes)) {
            return writeLongFloatList(level, tags, payload.bytes);
        }
    }
    // Of the other values only an encrypted one has a note, and it is written this way.
    mayHaveNotes_ |= payload.type == TYPE_ENCRYPTED_BLOB;
    writeElement(level, name, string ? LeafValue{form, {}} : leafValue(payload, true, true, valueText_));
}

// The common element, a text and nothing else, in one piece: false when
// its text needs entities (or is empty), which the general path writes.
bool XmlTextSink::writeTextLeaf(std::size_t level, TagCache::Slot name, const TextForm& value) {
    const std::string_view text = value.text;
    if (text.empty() || value.needsEntities) return false;
    const TagCache::Tags tags = tags_.tags(name);
    char* at = out_.reserve(level + tags.startSize + text.size() + tags.endSize + kCopySlack);
    if (at == nullptr) return false;
    at = writeTabs(at, level);
    at = copyPadded(at, tags.start, tags.startSize);
    at = copy(at, text);
    out_.commit(copyPadded(at, tags.end, tags.endSize));
    return true;
}

// A number's text is written straight into the output between its tags.
// Only a float list can need more room than the smallest buffer has (an
// integer's text, its tags and the deepest indentation fit in it): it is
// written through a scratch text then.
void XmlTextSink::writeNumberLeaf(std::size_t level, TagCache::Slot name, const NumberPayload& number) {
    const TagCache::Tags tags = tags_.tags(name);
    char* at = out_.reserve(level + tags.startSize + numberTextRoom(number) + tags.endSize + kCopySlack);
    if (at == nullptr) return writeLongFloatList(level, tags, number.payload);
    at = writeTabs(at, level);
    at = copyPadded(at, tags.start, tags.startSize);
    at = writeNumberText(at, number);
    out_.commit(copyPadded(at, tags.end, tags.endSize));
}

// A float list whose text does not fit the buffer goes out a run of
// floats at a time, and is never held whole.
void XmlTextSink::writeLongFloatList(std::size_t level, const TagCache::Tags& tags, std::string_view payload) {
    constexpr std::size_t kRun = 64 * kFloatSize;
    static_assert(floatListTextRoom(kRun) + 1 <= TextOutput::kMinSize);
    out_.appendTabs(level);
    out_.append({tags.start, tags.startSize});
    const std::size_t size = payload.size() / kFloatSize * kFloatSize;
    for (std::size_t at = 0; at < size; at += kRun) {
        char* text = out_.reserve(floatListTextRoom(kRun) + 1);
        if (at != 0) *text++ = ' ';
        out_.commit(writeFloatListText(text, payload.substr(at, std::min(kRun, size - at))));
    }
    out_.append({tags.end, tags.endSize});
}

void XmlTextSink::writeChildrenOfValue(const Open& element, std::size_t level) {
    if (element.value.mark != nullptr) {
        indent(level);
        out_.append("<!--");
        out_.append(element.value.mark);
        out_.append("-->\n");
    }
    if (element.matrix.empty()) return;
    for (std::size_t row = 0; row < kRowNames.size(); ++row) {
        writeNumberLeaf(level, rowTags_[row], {matrixRow(element.matrix, row), TYPE_FLOAT});
    }
}

void XmlTextSink::close(Element element) {
    const Open& open = open_[element.level];
    if (open.selfClosed) return;
    if (open.hasElements) indent(element.level);
    const TagCache::Tags tags = tags_.tags(open.name);
    out_.append({tags.end, tags.endSize});
}

void XmlTextSink::text(const TextForm& value) {
    if (value.needsEntities) return escaped(value.text);
    out_.append(value.text);
}

// As the XML library's writer escapes texts: a text of spaces only starts
// with "&#32;", other texts have their markup characters as entities.
void XmlTextSink::escaped(std::string_view text) {
    if (text.empty()) return;
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        out_.append("&#32;");
        out_.append(text.size() - 1, ' ');
        return;
    }
    static_assert(kEscapedPiece * kLongestEntity + kCopySlack <= TextOutput::kMinSize);
    for (; !text.empty(); text.remove_prefix(std::min(text.size(), kEscapedPiece))) {
        const std::string_view piece = text.substr(0, kEscapedPiece);
        out_.commit(writeEscaped(out_.reserve(piece.size() * kLongestEntity + kCopySlack), piece, vectorScan_));
    }
}

}  // namespace QVPack
