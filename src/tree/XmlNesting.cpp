#include "tree/XmlNesting.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "format/XmlCharClasses.hpp"
#include "format/XmlErrors.hpp"

namespace QVPack {
namespace {

// Walks the markup step for step as the parser does, keeping the open
// elements in a counter where the parser recurses. Every step of the walk
// mirrors one of the parser's: each construct ends where the parser ends
// it, searched for from the same position, and a step that returns false
// is one where the parser refuses the text. The walk never stops earlier
// than the parser, so it never counts less than the parser descends.
//
// The parser sees the text up to its first zero byte, and so does the
// walk: the text ends at a zero byte (the string's own terminator or one
// inside it), which no test below accepts, so reading the current byte
// never needs a bound.
class NestingScanner {
public:
    NestingScanner(const std::string& text, unsigned stopAbove)
        : begin_(text.c_str()), at_(begin_), end_(begin_ + std::strlen(begin_)), stopAbove_(stopAbove) {}

    void run() {
        skipBom();
        while (deepest_ <= stopAbove_ && nextNode()) {
        }
    }

    unsigned deepest() const { return deepest_; }
    // Where the walk passed `stopAbove`: just behind that element's tag.
    std::size_t passedAt() const { return passedAt_; }

private:
    // Moves to the "<" of the next node and reads it; false at the end of
    // the text or where the parser refuses it.
    bool nextNode() {
        if (depth_ == 0) {
            // Between top-level nodes only blanks may stand.
            skipBlanks();
            return accept('<') && node();
        }
        // Inside an element, character data runs to the next "<".
        const void* next = std::memchr(at_, '<', static_cast<std::size_t>(end_ - at_));
        if (next == nullptr) return false;
        at_ = static_cast<const char*>(next) + 1;
        return accept('/') ? closingTag() : node();
    }

    // What follows a "<" that does not close an element.
    bool node() {
        if (accept('?')) return skipPast("?>");  // the declaration or a processing instruction
        if (!accept('!')) return element();
        if (accept("--")) return skipPast("-->");
        if (accept("[CDATA[")) return skipPast("]]>");
        if (startsWith("DOCTYPE") && isXmlBlank(at_[7])) {
            at_ += 8;
            return doctype();
        }
        return skipPast(">");  // any other "<!" markup
    }

    // Runs to the ">" that ends the document type, skipping bracketed
    // parts (which may hold ">") with their nesting.
    bool doctype() {
        while (at_ != end_) {
            const char c = *at_++;
            if (c == '>') return true;
            if (c == '[' && !skipBrackets()) return false;
        }
        return false;
    }

    bool skipBrackets() {
        std::size_t open = 1;
        while (open > 0) {
            if (at_ == end_) return false;
            const char c = *at_++;
            if (c == '[') ++open;
            if (c == ']') --open;
        }
        return true;
    }

    bool element() {
        const char* const name = at_;
        while (isXmlNameChar(*at_)) ++at_;
        if (at_ == name) return false;
        skipBlanks();
        if (!attributes()) return false;
        if (at_[0] == '/' && at_[1] == '>') {
            at_ += 2;
            reach(depth_ + 1);
            return true;
        }
        if (!accept('>')) return false;
        reach(++depth_);
        return true;
    }

    bool attributes() {
        while (isXmlAttributeNameChar(*at_)) {
            while (isXmlAttributeNameChar(*at_)) ++at_;
            skipBlanks();
            if (!accept('=')) return false;
            skipBlanks();
            const char quote = *at_;
            if (quote != '"' && quote != '\'') return false;
            const void* close = std::memchr(at_ + 1, quote, static_cast<std::size_t>(end_ - at_ - 1));
            if (close == nullptr) return false;
            at_ = static_cast<const char*>(close) + 1;
            skipBlanks();
        }
        return true;
    }

    bool closingTag() {
        while (isXmlNameChar(*at_)) ++at_;
        skipBlanks();
        if (!accept('>')) return false;
        --depth_;
        return true;
    }

    void reach(unsigned level) {
        if (level <= deepest_) return;
        deepest_ = level;
        if (level > stopAbove_) passedAt_ = static_cast<std::size_t>(at_ - begin_);
    }

    // Compares byte by byte, so that it stops at the zero byte that ends
    // the text.
    bool startsWith(std::string_view word) const {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (at_[i] != word[i]) return false;
        }
        return true;
    }
    bool accept(char c) {
        if (*at_ != c) return false;
        ++at_;
        return true;
    }
    bool accept(std::string_view word) {
        if (!startsWith(word)) return false;
        at_ += word.size();
        return true;
    }
    void skipBlanks() {
        while (isXmlBlank(*at_)) ++at_;
    }
    void skipBom() { accept("\xEF\xBB\xBF"); }
    // Moves past the next `end`, searched for from the current position.
    bool skipPast(std::string_view end) {
        const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
        const std::size_t found = rest.find(end);
        if (found == std::string_view::npos) return false;
        at_ += found + end.size();
        return true;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    unsigned stopAbove_;
    unsigned depth_ = 0;
    unsigned deepest_ = 0;
    std::size_t passedAt_ = 0;
};

}  // namespace

unsigned xmlNestingDepth(const std::string& text, unsigned stopAbove) {
    NestingScanner scanner(text, stopAbove);
    scanner.run();
    return scanner.deepest();
}

unsigned checkXmlNesting(const std::string& text, unsigned limit) {
    NestingScanner scanner(text, limit);
    scanner.run();
    if (scanner.deepest() <= limit) return scanner.deepest();
    throwXmlTooDeep(limit, placeIn(text, scanner.passedAt()).line);
}

}  // namespace QVPack
