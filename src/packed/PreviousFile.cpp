#include "packed/PreviousFile.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "format/Failure.hpp"
#include "io/Files.hpp"
#include "format/Layout.hpp"
#include "format/Values.hpp"
#include "io/Files.hpp"
#include "packed/ChildPairs.hpp"
#include "packed/ImageValues.hpp"
#include "packed/PackedDecoder.hpp"
#include "packed/PayloadSwap.hpp"
#include "packed/PlaceWalk.hpp"

namespace QVPack {
namespace {

// Whether a value is the placeholder text of an encrypted section.
bool isPlaceholder(const LeafPayload& value) {
    return value.type == TYPE_STRING && value.bytes == kEncryptedText;
}

// What checking the new image gives: the payloads to swap in, the values
// that would change their type, and the notes.
struct Outcome {
    std::vector<PayloadSwap> swaps;
    std::vector<TypeChange> changes;
    std::vector<Note> notes;
};

// Without a previous file: notes each placeholder as the image is decoded.
class PlaceholderNotes {
public:
    using Element = std::uint32_t;
    static constexpr LeafTexts kLeafTexts = LeafTexts::Places;

    PlaceholderNotes(std::vector<Note>& notes, NameIds& names, std::size_t usableNames)
        : notes_(notes), trail_(names, usableNames) {}

    Element root() { return 0; }
    Element child(Element, std::uint16_t nameIndex, std::string_view name) {
        trail_.enter(trail_.step(nameIndex, name, false));
        return 0;
    }
    void value(Element, const LeafPayload& payload) {
        if (isPlaceholder(payload)) notes_.push_back({NoteKind::Placeholder, trail_.path()});
    }
    void leaf(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        see(trail_.step(nameIndex, name, false), payload);
    }
    void attributes(Element) {}
    void attribute(Element, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        see(trail_.step(nameIndex, name, true), payload);
    }
    void startChildren(Element, bool) {}
    void close(Element) {
        if (!trail_.atRoot()) trail_.leave();
    }

private:
    void see(Step step, const LeafPayload& payload) {
        if (isPlaceholder(payload)) notes_.push_back({NoteKind::Placeholder, trail_.path(step)});
    }

    std::vector<Note>& notes_;
    PlaceTrail trail_;
};

// Walks the values of the new image in document order, each beside the
// value of the previous file it is paired with (packed/ChildPairs), with
// a stack of its own: the children of each open element, paired.
class PairedWalk {
public:
    PairedWalk(std::string_view image, ImageValues& fresh, ImageValues& previous, NameIds& names,
               const PackChecks& checks)
        : image_(image), fresh_(fresh), previous_(previous), pairing_(fresh, &previous), checks_(checks),
          trail_(names, 0) {}

    Outcome run() {
        seeOwnValue(fresh_.place(0), &previous_.place(0), true);
        open({{0, 0, 1, true}, fresh_.size(), previous_.size()});
        while (!open_.empty()) {
            if (open_.back().next == pairs_.size()) {
                close();
            } else {
                visit(pairs_[open_.back().next++]);
            }
        }
        return std::move(outcome_);
    }

private:
    // An open element: where its children's pairs begin, the next one,
    // and the ends of its places and of its counterpart's.
    struct Open {
        std::size_t begin;
        std::size_t next;
        std::uint32_t end;
        std::uint32_t counterpartEnd;
    };

    void open(const ElementPair& element) {
        const std::size_t begin = pairs_.size();
        pairing_.pair(element, pairs_);
        open_.push_back({begin, begin, element.end, element.counterpartEnd});
    }
    void close() {
        pairs_.resize(open_.back().begin);
        open_.pop_back();
        if (!open_.empty()) trail_.leave();
    }
    void visit(const ChildPair pair) {
        const ImageValues::Place& place = fresh_.place(pair.child);
        const ImageValues::Place* old = pair.counterpart != kNoPlace ? &previous_.place(pair.counterpart) : nullptr;
        const Step step{place.key, pair.occurrence};
        if (!place.element) {
            see(place.value(), old != nullptr ? old->value() : LeafPayload{kNoValue, {}}, old != nullptr && !old->element,
                pair.carries, [&] { return trail_.path(step); });
            return;
        }
        trail_.enter(step);
        seeOwnValue(place, old, pair.carries);
        const Open& parent = open_.back();
        open({pair, place.next != kNoPlace ? place.next : parent.end,
              old != nullptr && old->next != kNoPlace ? old->next : parent.counterpartEnd});
    }
    void seeOwnValue(const ImageValues::Place& place, const ImageValues::Place* old, bool carries) {
        const LeafPayload value = old != nullptr ? old->value() : LeafPayload{kNoValue, {}};
        const bool compared = old != nullptr && old->element && place.size != 0 && !value.bytes.empty();
        see(place.value(), value, compared, carries, [this] { return trail_.path(); });
    }
    // One value of the new image beside the previous file's value paired
    // with it; `compared`: whether a change of their types counts;
    // `carries`: whether an encrypted value carries over.
    template <class Path>
    void see(const LeafPayload& payload, const LeafPayload& old, bool compared, bool carries, const Path& path) {
        const bool placeholder = isPlaceholder(payload);
        if (placeholder && carries && old.type == TYPE_ENCRYPTED_BLOB) {
            const auto at = static_cast<std::size_t>(payload.bytes.data() - image_.data());
            outcome_.swaps.push_back({at, payload.bytes.size(), TYPE_ENCRYPTED_BLOB, old.bytes});
            note(NoteKind::Carried, path);
            return;
        }
        if (placeholder) note(NoteKind::Placeholder, path);
        if (checks_.keepTypes && compared && old.type != payload.type) {
            outcome_.changes.push_back({path(), old.type, payload.type});
        }
    }
    template <class Path>
    void note(NoteKind kind, const Path& path) {
        if (checks_.notes != nullptr) outcome_.notes.push_back({kind, path()});
    }

    std::string_view image_;
    ImageValues& fresh_;
    ImageValues& previous_;
    ChildPairing pairing_;
    const PackChecks& checks_;
    PlaceTrail trail_;
    std::vector<ChildPair> pairs_;
    std::vector<Open> open_;
    Outcome outcome_;
};

// Reads the previous file's values into `values`, its bytes first into
// `image` unless the caller holds them; a refusal names the previous file.
void readPrevious(const PackChecks& checks, ByteImage& image, std::optional<ImageValues>& values, NameIds& names) {
    try {
        if (checks.previousBytes == nullptr) image = readPackedImage(*checks.previous);
        values.emplace(checks.previousBytes != nullptr ? *checks.previousBytes : image.view(), names);
    } catch (const Failure& error) {
        FailureDetail detail = error.detail();
        detail.file = FailedFile::Previous;
        throw Failure(std::string("The previous packed file: ") + error.what(), std::move(detail));
    } catch (const std::runtime_error& error) {
        throw Failure(std::string("The previous packed file: ") + error.what(), about(FailedFile::Previous));
    }
}

std::string typeChangeMessage(const std::vector<TypeChange>& changes) {
    const TypeChange& first = changes.front();
    std::string message = "A value would change its type: " + first.path + ": " + typeName(first.oldType) + " to " +
                          typeName(first.newType);
    if (changes.size() > 1) message += " (and " + std::to_string(changes.size() - 1) + " more)";
    return message;
}

// Without a previous file, only placeholders are looked for: an image
// that does not hold the placeholder's text anywhere has none, and one
// search of its bytes costs far less than walking its values.
bool mayHoldPlaceholders(std::string_view image) { return image.find(kEncryptedText) != std::string_view::npos; }

// The outcome of checking `image` beside the previous file's values, if any.
Outcome checkNewImage(std::string_view image, ImageValues* previous, NameIds& names, const PackChecks& checks) {
    if (previous != nullptr) {
        // The new image mostly holds as many values as the previous file,
        // and room for an eighth more, made at once, costs less than growing.
        ImageValues fresh(image, names, previous->size() + previous->size() / 8);
        return PairedWalk(image, fresh, *previous, names, checks).run();
    }
    Outcome outcome;
    if (checks.notes != nullptr) {
        PackedDecoder decoder(image, PackedDecoder::Notices::Silent);
        PlaceholderNotes sink(outcome.notes, names, decoder.usableNames());
        decoder.decodeRoot(sink);
    }
    return outcome;
}

}  // namespace

TypeChangeRefusal::TypeChangeRefusal(std::vector<TypeChange> changes)
    : std::runtime_error(typeChangeMessage(changes)), changes_(std::move(changes)) {}

std::string checkedImage(std::string image, const PackChecks& checks) {
    const bool hasPrevious = checks.previous != nullptr || checks.previousBytes != nullptr;
    if (!hasPrevious && !mayHoldPlaceholders(image)) return image;
    NameIds names;
    ByteImage previousImage;
    std::optional<ImageValues> previous;
    if (hasPrevious) readPrevious(checks, previousImage, previous, names);
    Outcome outcome = checkNewImage(image, previous ? &*previous : nullptr, names, checks);
    if (!outcome.changes.empty()) throw TypeChangeRefusal(std::move(outcome.changes));
    if (!outcome.swaps.empty()) image = swapPayloads(image, outcome.swaps);
    if (checks.notes != nullptr) {
        checks.notes->insert(checks.notes->end(), std::make_move_iterator(outcome.notes.begin()),
                             std::make_move_iterator(outcome.notes.end()));
    }
    return image;
}

}  // namespace QVPack
