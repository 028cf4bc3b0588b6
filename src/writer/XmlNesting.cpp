#include "writer/XmlNesting.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace QVPack {
namespace {

// The character classes of the XML library's parser, as tables.
struct CharClasses {
    std::array<bool, 256> blank{};
    std::array<bool, 256> name{};
    std::array<bool, 256> attributeName{};
};

constexpr CharClasses makeCharClasses() {
    CharClasses classes{};
    for (int c = 1; c < 256; ++c) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        classes.blank[static_cast<std::size_t>(c)] = blank;
        classes.name[static_cast<std::size_t>(c)] = !blank && c != '/' && c != '>' && c != '?';
        classes.attributeName[static_cast<std::size_t>(c)] =
            !blank && c != '!' && c != '/' && c != '<' && c != '=' && c != '>' && c != '?';
    }
    return classes;
}
constexpr CharClasses kClasses = makeCharClasses();

bool isBlank(char c) { return kClasses.blank[static_cast<unsigned char>(c)]; }
bool isNameChar(char c) { return kClasses.name[static_cast<unsigned char>(c)]; }
bool isAttributeNameChar(char c) { return kClasses.attributeName[static_cast<unsigned char>(c)]; }

// Walks the markup step for step as the parser does, keeping the open
// elements in a counter where the parser recurses. Every step of the walk
// mirrors one of the parser's: each construct ends where the parser ends
// it, searched for from the same position, and a step that returns false
// is one where the parser refuses the text. The walk never stops earlier
// than the parser, so it never counts less than the parser descends.
class NestingScanner {
public:
    // The parser sees the text up to its first zero byte.
    NestingScanner(std::string_view text, unsigned stopAbove)
        : text_(text.substr(0, text.find('\0'))), stopAbove_(stopAbove) {}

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
        const std::size_t next = text_.find('<', pos_);
        if (next == std::string_view::npos) return false;
        pos_ = next + 1;
        return accept('/') ? closingTag() : node();
    }

    // What follows a "<" that does not close an element.
    bool node() {
        if (accept('?')) return skipPast("?>");  // the declaration or a processing instruction
        if (!accept('!')) return element();
        if (accept("--")) return skipPast("-->");
        if (accept("[CDATA[")) return skipPast("]]>");
        if (startsWith("DOCTYPE") && isBlank(peek(7))) {
            pos_ += 8;
            return doctype();
        }
        return skipPast(">");  // any other "<!" markup
    }

    // Runs to the ">" that ends the document type, skipping bracketed
    // parts (which may hold ">") with their nesting.
    bool doctype() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '>') return true;
            if (c == '[' && !skipBrackets()) return false;
        }
        return false;
    }

    bool skipBrackets() {
        std::size_t open = 1;
        while (open > 0) {
            if (pos_ == text_.size()) return false;
            const char c = text_[pos_++];
            if (c == '[') ++open;
            if (c == ']') --open;
        }
        return true;
    }

    bool element() {
        const std::size_t nameStart = pos_;
        while (isNameChar(peek())) ++pos_;
        if (pos_ == nameStart) return false;
        skipBlanks();
        if (!attributes()) return false;
        if (peek() == '/' && peek(1) == '>') {
            pos_ += 2;
            reach(depth_ + 1);
            return true;
        }
        if (!accept('>')) return false;
        reach(++depth_);
        return true;
    }

    bool attributes() {
        while (isAttributeNameChar(peek())) {
            while (isAttributeNameChar(peek())) ++pos_;
            skipBlanks();
            if (!accept('=')) return false;
            skipBlanks();
            const char quote = peek();
            if (quote != '"' && quote != '\'') return false;
            const std::size_t close = text_.find(quote, pos_ + 1);
            if (close == std::string_view::npos) return false;
            pos_ = close + 1;
            skipBlanks();
        }
        return true;
    }

    bool closingTag() {
        while (isNameChar(peek())) ++pos_;
        skipBlanks();
        if (!accept('>')) return false;
        --depth_;
        return true;
    }

    void reach(unsigned level) {
        if (level <= deepest_) return;
        deepest_ = level;
        if (level > stopAbove_) passedAt_ = pos_;
    }

    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool startsWith(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    bool accept(std::string_view word) {
        if (!startsWith(word)) return false;
        pos_ += word.size();
        return true;
    }
    void skipBlanks() {
        while (isBlank(peek())) ++pos_;
    }
    void skipBom() { accept("\xEF\xBB\xBF"); }
    // Moves past the next `end`, searched for from the current position.
    bool skipPast(std::string_view end) {
        const std::size_t at = text_.find(end, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    std::string_view text_;
    unsigned stopAbove_;
    std::size_t pos_ = 0;
    unsigned depth_ = 0;
    unsigned deepest_ = 0;
    std::size_t passedAt_ = 0;
};

}  // namespace

unsigned xmlNestingDepth(std::string_view text, unsigned stopAbove) {
    NestingScanner scanner(text, stopAbove);
    scanner.run();
    return scanner.deepest();
}

void checkXmlNesting(std::string_view text, unsigned limit) {
    NestingScanner scanner(text, limit);
    scanner.run();
    if (scanner.deepest() <= limit) return;
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(scanner.passedAt());
    const auto line = std::count(text.begin(), end, '\n') + 1;
    throw std::runtime_error("XML elements are nested deeper than " + std::to_string(limit) +
                             " levels, the limit (line " + std::to_string(line) + ")");
}

}  // namespace QVPack
