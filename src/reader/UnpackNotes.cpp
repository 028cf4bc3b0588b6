#include "reader/UnpackNotes.hpp"

#include <cstdint>
#include <string>

#include "format/Layout.hpp"
#include "format/StrictXml.hpp"
#include "format/Values.hpp"
#include "reader/PackedDecoder.hpp"
#include "reader/PlaceWalk.hpp"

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
    void attributes(Element) {}
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        const Step step = trail_.step(nameIndex, name, true);
        nameNote(step);
        valueNotes(payload, false, [&] { return trail_.path(step); });
    }
    void head(Element, bool) {}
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
};

}  // namespace

std::vector<Note> unpackNotes(std::string_view image) {
    std::vector<Note> notes;
    PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
    NoteSink sink(decoder.usableNames(), notes);
    decoder.decodeRoot(sink);
    return notes;
}

}  // namespace QVPack
