// The streaming engine's XML reader: one pass over the text, in place,
// without recursion and without a node per element, reporting what it
// reads to a handler as it goes. It reads exactly as the XML library's
// parser reads with the flags of read_xml's trim_whitespace (texts trimmed
// and their blanks collapsed, comments kept): the same entities and
// character references, the same refusals, the same unchecked closing
// tags; what the parser builds no node for (the declaration, processing
// instructions, the document type, other "<!" markup) it skips as the
// parser does.
//
// The handler takes:
//   open(name)                an element's start tag, at `depth()` levels
//   attribute(name, value)    each of its attributes, in order
//   close()                   its end, or at once for an empty element
//   text(value, collapsed)    character data (trimmed and collapsed) or a
//                             CDATA section, inside an element or not;
//                             `collapsed` when a run of blanks inside it,
//                             between bytes that are kept, became one space
//   blanks()                  blanks inside an element that the reading
//                             drops: before a text, a CDATA section, a
//                             processing instruction or the end tag, or at
//                             a text's end (reported after it); not those
//                             before a child element or a comment
//   comment(value)            a comment, inside an element or not
// Names are views into the text. Read in place, the text is decoded where
// it stands and every value is a view into it that outlives the reading;
// otherwise the text is left as it was, and a value that decoding changes
// is a view into a scratch buffer, valid until the handler returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "format/XmlCharClasses.hpp"
#include "format/XmlErrors.hpp"
#include "kernels/TextScans.hpp"
#include "kernels/VectorKernels.hpp"
#include "kernels/WordScan.hpp"

namespace QVPack {

template <class Handler, bool kInPlace = true>
class XmlEventReader {
public:
    // Reads `text` up to its first zero byte, where the parser's text
    // ends, to `handler`; throws XmlRefusal where it refuses the text (an
    // element deeper than `maxDepth` levels is refused behind the first).
    XmlEventReader(std::conditional_t<kInPlace, char*, const char*> text, Handler& handler, unsigned maxDepth)
        : begin_(const_cast<char*>(text)),  // written only when read in place
          at_(begin_),
          end_(begin_ + std::strlen(begin_)),
          handler_(handler),
          maxDepth_(maxDepth) {}

    void run() {
        skipBom();
        while (true) {
            if (depth_ == 0) {
                skipBlanks();
                if (at_ == end_) break;
                if (*at_ != '<') refuse();
                ++at_;
                node(false);
            } else {
                contentStep();
            }
        }
        // A reference the parser refuses is refused once the whole text
        // is read: the depth limit, checked on every element, comes first.
        if (refused_) refuse();
    }

    unsigned depth() const { return depth_; }

private:
    // One step inside an element: a text, a node or the end tag.
    void contentStep() {
        const bool blanks = isXmlBlank(*at_);
        if (blanks) skipBlanks();
        if (*at_ == '<') {
            if (at_[1] == '/') {
                if (blanks) dropBlanks();
                at_ += 2;
                closingTag();
            } else {
                ++at_;
                node(blanks);
            }
        } else if (at_ == end_) {
            refuse();
        } else {
            if (blanks) dropBlanks();
            characterData();
        }
    }

    void dropBlanks() {
        if (!refused_) handler_.blanks();
    }

    // What follows a "<" that does not close an element; `blanksBefore`
    // when the reading dropped blanks just before it, which are reported
    // unless it is an element or a comment (which ends a text as they do).
    void node(bool blanksBefore) {
        if (*at_ != '?' && *at_ != '!') return element();
        if (*at_ == '!' && at_[1] == '-' && at_[2] == '-') {
            at_ += 3;
            const std::string_view value = skipPast("-->");
            if (!refused_) handler_.comment(value);
            return;
        }
        if (blanksBefore) dropBlanks();
        if (*at_ == '?') {
            ++at_;
            skipPast("?>");  // the declaration or a processing instruction
        } else if (startsWith("[CDATA[", 1)) {
            at_ += 8;
            const std::string_view value = skipPast("]]>");
            if (!refused_) handler_.text(value, false);
        } else if (startsWith("DOCTYPE", 1) && isXmlBlank(at_[8])) {
            at_ += 9;
            doctype();
        } else {
            ++at_;
            skipPast(">");  // any other "<!" markup
        }
    }

    // Runs to the ">" that ends the document type, skipping bracketed
    // parts (which may hold ">") with their nesting.
    void doctype() {
        while (*at_ != '>') {
            if (at_ == end_) refuse();
            if (*at_++ != '[') continue;
            for (std::size_t open = 1; open > 0; ++at_) {
                if (at_ == end_) refuse();
                if (*at_ == '[') ++open;
                if (*at_ == ']') --open;
            }
        }
        ++at_;
    }

    void element() {
        const char* const name = at_;
        at_ = nameEnd(at_);
        if (at_ == name) refuse();
        const std::string_view elementName(name, static_cast<std::size_t>(at_ - name));
        skipBlanks();
        if (!refused_) handler_.open(elementName);
        attributes();
        if (*at_ == '>') {
            ++at_;
            reach(depth_ + 1);
            ++depth_;
            return;
        }
        if (*at_ != '/' || at_[1] != '>') refuse();
        at_ += 2;
        reach(depth_ + 1);
        if (!refused_) handler_.close();
    }

    void attributes() {
        while (isXmlAttributeNameChar(*at_)) {
            const char* const name = at_;
            while (isXmlAttributeNameChar(*at_)) ++at_;
            const std::string_view attributeName(name, static_cast<std::size_t>(at_ - name));
            skipBlanks();
            if (*at_ != '=') refuse();
            ++at_;
            skipBlanks();
            const char quote = *at_;
            if (quote != '"' && quote != '\'') refuse();
            ++at_;
            const std::string_view value = attributeValue(quote);
            if (*at_ != quote) refuse();
            ++at_;
            if (!refused_) handler_.attribute(attributeName, value);
            skipBlanks();
        }
    }

    void closingTag() {
        // The name is not compared with the start tag's, as the parser
        // does not compare it.
        at_ = nameEnd(at_);
        skipBlanks();
        if (*at_ != '>') refuse();
        ++at_;
        --depth_;
        if (!refused_) handler_.close();
    }

    // An element at `level`; past the limit the text is refused just
    // behind its start tag, with the line counted in the text as it now
    // stands.
    void reach(unsigned level) {
        if (level <= maxDepth_) return;
        const auto line = static_cast<std::size_t>(std::count(begin_, at_, '\n') + lostNewlines_) + 1;
        throw XmlRefusal(XmlRefusal::Kind::TooDeep, offsetOf(at_), maxDepth_, line);
    }

    // Refuses the text as the parser refuses it: where the first reference
    // it refuses stands, or else where the reading stopped.
    [[noreturn]] void refuse() const {
        throw XmlRefusal(XmlRefusal::Kind::Malformed, offsetOf(refused_ ? refusedAt_ : at_));
    }
    std::size_t offsetOf(const char* at) const { return static_cast<std::size_t>(at - begin_); }

    // Character data, from a byte that is neither a blank nor "<", to the
    // next "<": references decoded, each run of blanks made one space,
    // and a space at the end dropped. Most texts need no change: those are
    // only found, and the decoding starts at the first byte that changes.
    // Whether a run of blanks other than one space stood inside the text is
    // told as it is read: a run at the end is dropped, not collapsed.
    void characterData() {
        char* const start = at_;
        char* src = keptRunEnd(at_);
        if (*src == '<' || src == end_) {
            at_ = src;
            const bool spaceAtEnd = src[-1] == ' ';
            if (spaceAtEnd) --src;
            report({start, static_cast<std::size_t>(src - start)}, false, spaceAtEnd);
            return;
        }
        char* const changedFrom = src;
        char* dest = decodingTarget(start, changedFrom, '<');
        std::size_t newlines = 0;
        bool collapsed = false;
        while (*src != '<' && src != end_) {
            if (*src == '&') {
                char* const reference = src;
                if (!expandReference(src, dest)) {
                    keepLineCount(changedFrom, dest, src, newlines);
                    return refuseFrom(reference, src, '<');
                }
            } else if (isXmlBlank(*src)) {
                const char* const blanks = src;
                do {
                    newlines += *src == '\n';
                    ++src;
                } while (isXmlBlank(*src));
                collapsed = collapsed || ((src - blanks > 1 || *blanks != ' ') && *src != '<' && src != end_);
                *dest++ = ' ';
            } else {
                *dest++ = *src++;  // a control byte, kept as it is
            }
            char* const run = keptRunEnd(src);
            dest = moveRun(dest, src, static_cast<std::size_t>(run - src));
            src = run;
        }
        keepLineCount(changedFrom, dest, src, newlines);
        const bool spaceAtEnd = dest[-1] == ' ';
        if (spaceAtEnd) --dest;
        at_ = src;
        report(decoded(start, dest), collapsed, spaceAtEnd);
    }

    // A text, and the space dropped at its end.
    void report(std::string_view value, bool collapsed, bool spaceAtEnd) {
        if (refused_) return;
        handler_.text(value, collapsed);
        if (spaceAtEnd) handler_.blanks();
    }

    // An attribute's value up to its closing quote: references decoded,
    // blanks kept.
    std::string_view attributeValue(char quote) {
        char* const start = at_;
        char* src = attributeStop(at_, quote);
        if (*src != '&') {
            at_ = src;
            return {start, static_cast<std::size_t>(src - start)};
        }
        char* const changedFrom = src;
        char* dest = decodingTarget(start, changedFrom, quote);
        std::size_t newlines = 0;
        while (*src != quote && src != end_) {
            if (*src == '&') {
                char* const reference = src;
                if (!expandReference(src, dest)) {
                    keepLineCount(changedFrom, dest, src, newlines);
                    refuseFrom(reference, src, quote);
                    return {};
                }
            } else {
                newlines += *src == '\n';
                *dest++ = *src++;
            }
        }
        at_ = src;
        keepLineCount(changedFrom, dest, src, newlines);
        return decoded(start, dest);
    }

    // Where the decoded bytes of a value from `start` go once decoding
    // changes the byte at `changedFrom`: in place, or in the scratch buffer
    // behind a copy of the bytes before it. The value ends at `stop`, and
    // decoding never makes it longer.
    char* decodingTarget(char* start, char* changedFrom, char stop) {
        if constexpr (kInPlace) {
            return changedFrom;
        } else {
            const void* found = std::memchr(changedFrom, stop, static_cast<std::size_t>(end_ - changedFrom));
            const char* const valueEnd = found ? static_cast<const char*>(found) : end_;
            const auto kept = static_cast<std::size_t>(changedFrom - start);
            scratch_.resize(static_cast<std::size_t>(valueEnd - start));
            std::memcpy(scratch_.data(), start, kept);
            return scratch_.data() + kept;
        }
    }
    std::string_view decoded(const char* start, const char* dest) const {
        const char* const first = kInPlace ? start : scratch_.data();
        return {first, static_cast<std::size_t>(dest - first)};
    }

    // Decodes the reference at `src` ("&" and what follows) to `dest`, as
    // the parser does: the five named entities, and character references
    // in decimal or hexadecimal; any other "&" stays as it is. False for a
    // character reference the parser refuses.
    bool expandReference(char*& src, char*& dest) {
        if (src[1] == '#') return expandCharacterReference(src, dest);
        for (const XmlEntity& entity : kXmlEntities) {
            if (src[1] != entity.text[1] || !startsAt(src, entity.text)) continue;
            *dest++ = entity.character;
            src += entity.text.size();
            return true;
        }
        *dest++ = *src++;
        return true;
    }

    // "&#" and what follows: the UTF-8 bytes of the code it gives.
    bool expandCharacterReference(char*& src, char*& dest) {
        const bool hex = src[2] == 'x';
        src += hex ? 3 : 2;
        // The parser reads digits by one table for both bases (so a
        // decimal reference takes the letters a to f as digits 10 to 15),
        // in an unsigned long that wraps.
        unsigned long code = 0;
        for (unsigned digit = digitValue(*src); digit != kNoDigit; digit = digitValue(*++src)) {
            code = code * (hex ? 16 : 10) + digit;
        }
        if (!appendUtf8(dest, code) || *src != ';') return false;
        ++src;
        return true;
    }

    static constexpr unsigned kNoDigit = 0xFF;
    static unsigned digitValue(char c) {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return kNoDigit;
    }

    // The UTF-8 bytes of `code`; false beyond the last code point. Every
    // reference is longer than its bytes, so decoding stays behind reading.
    static bool appendUtf8(char*& dest, unsigned long code) {
        const auto put = [&dest](unsigned long byte) { *dest++ = static_cast<char>(static_cast<unsigned char>(byte)); };
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | (code >> 6));
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else if (code < 0x110000) {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            return false;
        }
        return true;
    }

    // A refused reference at `reference`: the rest of the text is still
    // read for its elements, without events, since an element past the
    // depth limit anywhere is refused by that limit rather than as a
    // parsing error. Decoded bytes behind `from` may hold `stop`: the
    // search starts there.
    void refuseFrom(const char* reference, char* from, char stop) {
        if (!refused_) refusedAt_ = reference;
        refused_ = true;
        void* found = std::memchr(from, stop, static_cast<std::size_t>(end_ - from));
        at_ = found ? static_cast<char*>(found) : end_;
    }

    // Decoding replaced the bytes from `from` to `to`, which held
    // `newlines` line feeds, writing them up to `written`: the count the
    // depth refusal names a line by keeps those the decoding took away.
    // Where none was there the bytes behind `written` hold none either,
    // and only a reference can have written one.
    void keepLineCount(const char* from, const char* written, const char* to, std::size_t newlines) {
        if (!kInPlace) return;
        if (newlines == 0 && !std::memchr(from, '\n', static_cast<std::size_t>(written - from))) return;
        lostNewlines_ += static_cast<std::ptrdiff_t>(newlines) - std::count(from, to, '\n');
    }

    // Moves a run of `size` kept bytes from `src` back to `dest`, at or
    // before it (the same bytes, read in place), and returns its end there.
    // Runs are mostly words between references: those up to 16 bytes are
    // moved in two loads and two stores, all loads first.
    static char* moveRun(char* dest, const char* src, std::size_t size) {
        if (size > 16) {
            std::memmove(dest, src, size);
        } else if (size >= 8) {
            moveEnds<std::uint64_t>(dest, src, size);
        } else if (size >= 4) {
            moveEnds<std::uint32_t>(dest, src, size);
        } else if (size > 0) {
            const char first = src[0], middle = src[size / 2], last = src[size - 1];
            dest[0] = first;
            dest[size / 2] = middle;
            dest[size - 1] = last;
        }
        return dest + size;
    }
    // The first and the last Word of `size` bytes, which cover them all.
    template <class Word>
    static void moveEnds(char* dest, const char* src, std::size_t size) {
        Word first, last;
        std::memcpy(&first, src, sizeof first);
        std::memcpy(&last, src + size - sizeof last, sizeof last);
        std::memcpy(dest, &first, sizeof first);
        std::memcpy(dest + size - sizeof last, &last, sizeof last);
    }

    // From `src`, past the bytes of character data that are kept as they
    // are, each space before a byte above the space included: where a
    // reference, a run of blanks or a control byte, the end of the text
    // or the end of the document begins. A space at the end of the text
    // is in the run, a run of two blanks is not.
    char* keptRunEnd(char* src) const {
#ifdef QVXML_VECTOR_X86
        // 16 bytes at a time while 17 can be read (the zero byte at the
        // end included), then the last bytes of the document as below.
        if (vectorScans_) {
            for (; end_ - src >= 16; src += 16) {
                if (const unsigned ends = TextScans::keptRunEndsIn16(src)) return src + __builtin_ctz(ends);
            }
        }
#endif
        while (true) {
            src = textStop(src);
            if (*src != ' ' || static_cast<unsigned char>(src[1]) <= ' ') return src;
            ++src;
        }
    }
    // The first byte from `src` that is not kept wherever it stands: a
    // byte up to the space (the blanks, the zero byte, control bytes) or
    // one of kXmlTextEnds.
    char* textStop(char* src) const {
        static_assert(kXmlTextEnds.size() == 2, "the word scan tests each byte that ends a text");
        for (; end_ - src >= 8; src += 8) {
            const std::uint64_t word = loadWord(src);
            const std::uint64_t marks =
                bytesBelow(word, ' ' + 1) | bytesEqual(word, kXmlTextEnds[0]) | bytesEqual(word, kXmlTextEnds[1]);
            if (marks != 0) return src + firstMarkedByte(marks);
        }
        while (isXmlKeptText(*src)) ++src;
        return src;
    }
    // The first byte from `src` that ends an attribute's value read as it
    // stands: its quote, "&" or the end of the text.
    char* attributeStop(char* src, char quote) const {
        for (; end_ - src >= 8; src += 8) {
            const std::uint64_t word = loadWord(src);
            const std::uint64_t marks = bytesEqual(word, quote) | bytesEqual(word, '&') | bytesBelow(word, 1);
            if (marks != 0) return src + firstMarkedByte(marks);
        }
        while (*src != quote && *src != '&' && src != end_) ++src;
        return src;
    }

    // Compares byte by byte, so that it stops at the zero byte that ends
    // the text.
    static bool startsAt(const char* at, std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (at[i] != word[i]) return false;
        }
        return true;
    }
    bool startsWith(std::string_view word, std::size_t offset) const { return startsAt(at_ + offset, word); }

    // Past the bytes of a tag's name from `src`.
    char* nameEnd(char* src) const {
#ifdef QVXML_VECTOR_X86
        // 16 bytes at a time: where the name may end; a control byte other
        // than a blank does not end it, and is stepped over.
        if (vectorScans_) {
            while (end_ - src >= 16) {
                const unsigned stopBits = TextScans::nameStopsIn16(src);
                if (stopBits == 0) {
                    src += 16;
                    continue;
                }
                src += __builtin_ctz(stopBits);
                if (!isXmlNameChar(*src)) return src;
                ++src;
            }
        }
#endif
        while (isXmlNameChar(*src)) ++src;
        return src;
    }

    void skipBlanks() {
        // Most calls find no blank at all.
        if (!isXmlBlank(*at_)) return;
        at_ = vectorScans_ ? blanksEnd16(at_) : blanksEnd(indentationEnd(at_));
    }
    // Past the blanks from `src`, 16 bytes at a time while 16 can be read
    // (indentation, a line feed and a tab per level as the unpacker writes
    // it, is the common run), then byte by byte.
    char* blanksEnd16(char* src) const {
#ifdef QVXML_VECTOR_X86
        for (; end_ - src >= 16; src += 16) {
            if (const unsigned otherBits = TextScans::notBlankIn16(src)) return src + __builtin_ctz(otherBits);
        }
#endif
        return blanksEnd(src);
    }
    static char* blanksEnd(char* src) {
        while (isXmlBlank(*src)) ++src;
        return src;
    }
    // Past indentation as the unpacker writes it from `src`, a line break
    // and then a tab per level: the tabs eight bytes at a time.
    char* indentationEnd(char* src) const {
        if (*src == '\r') ++src;
        if (*src == '\n') ++src;
        constexpr std::uint64_t kEightTabs = 0x0909090909090909u;
        for (std::uint64_t word = 0; end_ - src >= 8; src += 8) {
            std::memcpy(&word, src, sizeof word);
            if (word != kEightTabs) break;
        }
        return src;
    }
    void skipBom() {
        if (startsWith("\xEF\xBB\xBF", 0)) at_ += 3;
    }
    // Moves past the next `end`, searched for from the current position;
    // what lies before it.
    std::string_view skipPast(std::string_view end) {
        const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
        const std::size_t found = rest.find(end);
        if (found == std::string_view::npos) refuse();
        at_ += found + end.size();
        return rest.substr(0, found);
    }

    char* const begin_;
    char* at_;
    char* const end_;
    Handler& handler_;
    const unsigned maxDepth_;
    // Whether the scans run 16 bytes at a time, chosen once.
    const bool vectorScans_ = vectorKernel() >= VectorKernel::sse2;
    unsigned depth_ = 0;
    bool refused_ = false;
    const char* refusedAt_ = nullptr;  // the first reference refused
    // Line feeds that decoding in place turned into other bytes.
    std::ptrdiff_t lostNewlines_ = 0;
    // The decoded values, when the text is not decoded in place.
    std::string scratch_;
};

}  // namespace QVPack
