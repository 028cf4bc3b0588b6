#include "packed/UnpackNotes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "format/PlainText.hpp"
#include "format/StrictXml.hpp"
#include "format/TreeKeys.hpp"
#include "format/Values.hpp"
#include "packed/PackedDecoder.hpp"
#include "packed/PlaceWalk.hpp"

namespace QVPack {
namespace {

// Whether the XML reader, which trims each element's text and collapses
// its runs of blanks into one space, gives back another text: one with a
// tab or a line break, two blanks in a row, or a blank at either end.
// Attributes keep their text as it is.
bool trimmedByXmlReader(std::string_view text) {
    if (text.empty()) return false;
    if (text.front() == ' ' || text.back() == ' ') return true;
    // A blank here is not the last byte, so the one after it is there.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r' || (c == ' ' && text[i + 1] == ' ')) return true;
    }
    return false;
}

// Whether a string has a note as an element's text (an attribute's text
// may have fewer): a plain text has none.
bool needsNote(VectorKernel kernel, std::string_view text) {
    return !isPlainText(kernel, text) && (trimmedByXmlReader(text) || !isXmlText(text));
}

// A first look over an image that unpacking accepted, far cheaper than the
// walk over places: false when the image has no note, so that the walk,
// which names them, runs only over the images that may have some. It
// judges each name of the string table once, and the values of the node
// records in any order, each as an element's text; what it cannot read (a
// file unpacking refuses) it leaves to the walk.
class NoteScan {
public:
    explicit NoteScan(std::string_view image) : image_(image) {}

    bool mayHaveNotes() {
        std::size_t at = kHeaderSize;
        if (image_.size() < at || namesMayHaveNotes(at)) return true;
        records_.push_back(at);
        // Each node record of a file takes bytes of its own: reading more
        // of them than that would be reading one twice.
        std::size_t budget = image_.size() / kNodeHeaderSize;
        while (!records_.empty()) {
            if (budget-- == 0) return true;
            const std::size_t record = records_.back();
            records_.pop_back();
            if (recordMayHaveNotes(record)) return true;
        }
        return false;
    }

private:
    // Moves `at` past the string table. Names past the first 65,536 are
    // never used.
    bool namesMayHaveNotes(std::size_t& at) const {
        for (std::size_t index = 0;; ++index) {
            const std::size_t end = image_.find('\0', at);
            if (end == std::string_view::npos) return true;
            const std::string_view name = image_.substr(at, end - at);
            at = end + 1;
            if (name.empty()) return false;
            if (index <= kMaxNameIndex && name != kAttributesKey && !isXmlName(name)) return true;
        }
    }
    // The record's own value, then those of its child records, each
    // payload starting where the one before ended; a section is read later.
    bool recordMayHaveNotes(std::size_t at) {
        if (image_.size() - at < kNodeHeaderSize) return true;
        const char* const record = image_.data() + at;
        const std::size_t childCount = loadLittleEndian<std::uint16_t>(record);
        const std::size_t payloads = at + kNodeHeaderSize + childCount * kChildRecordSize;
        if (payloads > image_.size()) return true;
        const std::size_t room = image_.size() - payloads;
        // Each child record's descriptor follows its 16-bit name index.
        const char* const descriptors = record + kNodeHeaderSize + sizeof(std::uint16_t);
        std::uint32_t descriptor = loadLittleEndian<std::uint32_t>(record + kChildCountSize);
        std::uint32_t start = 0;
        for (std::size_t i = 0;; ++i) {
            const std::uint32_t end = descriptorEnd(descriptor);
            if (end < start || end > room) return true;
            const int type = descriptorType(descriptor);
            if (type == TYPE_STRING) {
                if (needsNote(kernel_, {image_.data() + payloads + start, end - start})) return true;
            } else if (type == TYPE_SECTION) {
                // A section without children unpacks as an element that
                // packs back as a value.
                const char* const section = image_.data() + payloads + start;
                if (end - start < kChildCountSize || loadLittleEndian<std::uint16_t>(section) == 0) return true;
                records_.push_back(payloads + start);
            } else if (type > TYPE_BLOB) {  // an encrypted section, or a type unpacking refuses
                return true;
            }
            if (i == childCount) return false;
            start = end;
            descriptor = loadLittleEndian<std::uint32_t>(descriptors + i * kChildRecordSize);
        }
    }

    std::string_view image_;
    VectorKernel kernel_ = vectorKernel();
    std::vector<std::size_t> records_;  // those still to read
};

class NoteSink {
public:
    struct Element {};
    static constexpr LeafTexts kLeafTexts = LeafTexts::Places;

    NoteSink(std::size_t usableNames, std::vector<Note>& notes) : trail_(names_, usableNames), notes_(notes) {}

    Element root() { return {}; }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        const Step step = trail_.step(nameIndex, name, false);
        nameNote(step);
        trail_.enter(step);
        attributed_ = false;
        return {};
    }
    void value(Element, const LeafPayload& payload) {
        valueNotes(payload, true, [this] { return trail_.path(); });
    }
    void leaf(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        const Step step = trail_.step(nameIndex, name, false);
        nameNote(step);
        valueNotes(payload, true, [&] { return trail_.path(step); });
    }
    void attributes(Element) { attributed_ = true; }
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        const Step step = trail_.step(nameIndex, name, true);
        nameNote(step);
        valueNotes(payload, false, [&] { return trail_.path(step); });
    }
    // A section with neither attributes nor child elements unpacks as an
    // element that packs back as a value.
    void startChildren(Element, bool childElements) {
        if (childElements || attributed_ || trail_.atRoot()) return;
        notes_.push_back({NoteKind::EmptySection, trail_.path()});
    }
    void close(Element) {
        if (!trail_.atRoot()) trail_.leave();
    }

private:
    // Each name is judged once, as an element's or an attribute's.
    enum Verdict : std::int8_t { Unjudged, Fits, Refused };

    void nameNote(Step step) {
        if (step.key >= verdicts_.size()) verdicts_.resize(std::size_t{step.key} * 2 + 2, Unjudged);
        Verdict& verdict = verdicts_[step.key];
        if (verdict == Unjudged) verdict = isXmlName(names_.text(step.nameId())) ? Fits : Refused;
        if (verdict == Refused) notes_.push_back({NoteKind::XmlName, trail_.path(step)});
    }
    // `elementText`: the value is an element's text, which the XML reader
    // trims, not an attribute's.
    template <class Path>
    void valueNotes(const LeafPayload& payload, bool elementText, const Path& path) {
        if (payload.type == TYPE_ENCRYPTED_BLOB) notes_.push_back({NoteKind::Encrypted, path()});
        if (payload.type != TYPE_STRING) return;
        if (elementText && trimmedByXmlReader(payload.bytes)) notes_.push_back({NoteKind::Whitespace, path()});
        if (!isXmlText(payload.bytes)) notes_.push_back({NoteKind::XmlText, path()});
    }

    NameIds names_;
    PlaceTrail trail_;
    std::vector<Verdict> verdicts_;
    std::vector<Note>& notes_;
    bool attributed_ = false;  // the element at hand has attributes
};

}  // namespace

std::vector<Note> unpackNotes(std::string_view image) {
    std::vector<Note> notes;
    if (!NoteScan(image).mayHaveNotes()) return notes;
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    NoteSink sink(decoder.usableNames(), notes);
    decoder.decodeRoot(sink);
    return notes;
}

}  // namespace QVPack
