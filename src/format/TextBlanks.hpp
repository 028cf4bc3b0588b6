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

#include <cstddef>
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
    void dropped() {
        droppedAny_ = true;
        droppedInRun_ = inRun_;
    }

    // A piece of character data (or CDATA) as the reader gives it;
    // `collapsed` when the reader made a run of blanks inside it one space.
    void piece(std::string_view value, bool collapsed) {
        collapsedAny_ = collapsedAny_ || collapsed;
        if (!holdsMoreThanBlanks(value)) return;
        collapsedInRun_ = collapsedInRun_ || collapsed;
        joined_ = joined_ || droppedInRun_;
        droppedInRun_ = false;
        if (!inRun_) ++runs_;
        inRun_ = true;
    }

    // A child element or a comment: the run of character data ends.
    void childNode() {
        childNodes_ = true;
        inRun_ = droppedInRun_ = false;
    }

    BlankChange change() const {
        if (childNodes_ && runs_ > 1) return BlankChange::kMixed;
        if (joined_) return BlankChange::kJoined;
        const bool collapsed = childNodes_ ? collapsedInRun_ : droppedAny_ || collapsedAny_;
        return collapsed ? BlankChange::kCollapsed : BlankChange::kNone;
    }

private:
    static bool holdsMoreThanBlanks(std::string_view value) {
        for (const char c : value) {
            if (!isXmlBlank(c)) return true;
        }
        return false;
    }

    bool childNodes_ = false;
    bool droppedAny_ = false;
    bool collapsedAny_ = false;
    bool inRun_ = false;         // the current run holds more than blanks
    bool droppedInRun_ = false;    // blanks dropped since its last such piece
    bool collapsedInRun_ = false;  // inside a piece that holds more than blanks
    bool joined_ = false;          // blanks dropped between two such pieces of a run
    std::size_t runs_ = 0;         // runs that hold more than blanks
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
