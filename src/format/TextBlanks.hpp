// What the XML reader's trimming and collapsing of blanks does to an
// element's text, measured against the text as an XML reader that keeps
// every blank reads it, and whether the value then comes back as written.
// Both engines use this rule: the streaming engine as it reads, the tree
// engine in a reading of the text beside its parse.
//
// The text of an element that has no child element and no comment is all
// its character data: any blank dropped or collapsed changes it. An
// element with child nodes has, between them, runs of character data; the
// blanks at the ends of a run are layout (indentation), never text, but a
// blank dropped or collapsed inside a run changes it, and two runs that
// hold more than blanks are mixed content, joined into one text. Blanks
// dropped between two pieces (around a CDATA section or a processing
// instruction) join the words on either side.
//
// The reader reports, for each element, in order: each piece of character
// data or CDATA it passes (its value, and whether it collapsed a run of
// blanks inside it), each run of blanks it drops (before a piece, at a
// piece's end, or alone), and each child element or comment.
#pragma once

#include <string_view>

#include "format/Layout.hpp"
#include "format/XmlCharClasses.hpp"

namespace QVPack {

enum class BlankChange : unsigned char {
    kNone,       // the text stands as written
    kCollapsed,  // blanks at its ends dropped, or runs of them made one space
    kJoined,     // blanks between two of its words dropped
    kMixed,      // texts between child nodes are joined
};

class TextBlanks {
public:
    // Blanks that the reader dropped.
    void dropped() { bits_ |= kLeafChanged | ((bits_ & kInRun) ? kDroppedInRun : 0); }

    // A piece of character data (or CDATA) as the reader gives it;
    // `collapsed` when the reader made a run of blanks inside it one space.
    void piece(std::string_view value, bool collapsed) {
        // Most pieces are a whole text, the first of its element, unchanged.
        if (bits_ == 0 && !collapsed && !value.empty() && !isXmlBlank(value.front())) {
            bits_ = kInRun | kOneRun;
            return;
        }
        laterPiece(value, collapsed);
    }

    // A child element or a comment: the run of character data ends.
    void childNode() { bits_ = (bits_ | kChildNodes) & ~(kInRun | kDroppedInRun); }

    BlankChange change() const {
        if (!(bits_ & (kLeafChanged | kJoined | kMixed))) return BlankChange::kNone;  // nothing changed, most texts
        if (bits_ & kChildNodes) {
            if (bits_ & kMixed) return BlankChange::kMixed;
            if (bits_ & kJoined) return BlankChange::kJoined;
            return (bits_ & kRunChanged) ? BlankChange::kCollapsed : BlankChange::kNone;
        }
        if (bits_ & kJoined) return BlankChange::kJoined;
        return (bits_ & kLeafChanged) ? BlankChange::kCollapsed : BlankChange::kNone;
    }

private:
    void laterPiece(std::string_view value, bool collapsed) {
        if (collapsed) bits_ |= kLeafChanged;
        if (!holdsMoreThanBlanks(value)) return;
        const unsigned was = bits_;
        unsigned now = (was & ~kDroppedInRun) | kInRun;
        if (was & kDroppedInRun) now |= kJoined;
        if (collapsed) now |= kRunChanged;
        if (!(was & kInRun)) now |= (was & kOneRun) ? kMixed : kOneRun;
        bits_ = now;
    }

    static bool holdsMoreThanBlanks(std::string_view value) {
        for (const char c : value) {
            if (!isXmlBlank(c)) return true;
        }
        return false;
    }

    // What the element's events told so far, one bit each, so that an
    // event costs one load and one store.
    static constexpr unsigned kChildNodes = 1;
    static constexpr unsigned kLeafChanged = 2;    // blanks dropped or collapsed anywhere
    static constexpr unsigned kInRun = 4;          // the current run holds more than blanks
    static constexpr unsigned kDroppedInRun = 8;   // blanks dropped since its last such piece
    static constexpr unsigned kRunChanged = 16;    // collapsed inside a piece that holds more than blanks
    static constexpr unsigned kJoined = 32;        // blanks dropped between two such pieces of a run
    static constexpr unsigned kOneRun = 64;        // a run has held more than blanks
    static constexpr unsigned kMixed = 128;        // two runs have
    unsigned bits_ = 0;
};

// Whether an element's text comes back as written, given what its blanks
// went through, the type its value packs as and whether that value comes
// back (appendMarkedValue's `comesBack`). A number comes back the same
// whatever blanks stood around or between its words; any other text whose
// blanks changed does not, nor does one whose words were joined, nor mixed
// content.
inline bool textComesBack(BlankChange change, int type, bool valueComesBack) {
    switch (change) {
        case BlankChange::kNone:
            return valueComesBack;
        case BlankChange::kCollapsed:
            return valueComesBack && (type == TYPE_INT || type == TYPE_FLOAT);
        case BlankChange::kJoined:
        case BlankChange::kMixed:
            break;
    }
    return false;
}

}  // namespace QVPack
