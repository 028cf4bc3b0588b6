#include "writer/XmlNesting.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace QVPack {
namespace {

// The character classes of the XML library's parser.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNameChar(char c) { return c != '\0' && !isBlank(c) && c != '/' && c != '>' && c != '?'; }
bool isAttributeNameChar(char c) {
    return c != '\0' && !isBlank(c) && c != '!' && c != '/' && c != '<' && c != '=' && c != '>' && c != '?';
}

// Walks the markup as the parser does, counting open elements in a loop
// (never recursing itself). Every step either advances or ends the scan;
// `stopped` means the parser will reject the text at this point, so nothing
// after it can be nested.
class NestingScanner {
public:
    // The parser sees the text up to its first zero byte.
    NestingScanner(std::string_view text, unsigned limit) : text_(text.substr(0, text.find('\0'))), limit_(limit) {}

    void run() {
        skipBom();
        while (!stopped_) {
            if (depth_ == 0) {
                skipBlanks();
                if (peek() != '<') return;  // end of the text, or an error for the parser
                ++pos_;
                markup();
            } else {
                // Character data runs to the next "<".
                const std::size_t next = text_.find('<', pos_);
                if (next == std::string_view::npos) return;
                pos_ = next + 1;
                if (peek() == '/') {
                    closeTag();
                } else {
                    markup();
                }
            }
        }
    }

private:
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool startsWith(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }
    void skipBlanks() {
        while (isBlank(peek())) ++pos_;
    }
    void skipBom() {
        if (startsWith("\xEF\xBB\xBF")) pos_ += 3;
    }
    // Moves past the next `end`, or stops the scan if there is none.
    void skipPast(std::string_view end) {
        const std::size_t at = text_.find(end, pos_);
        if (at == std::string_view::npos) {
            stopped_ = true;
        } else {
            pos_ = at + end.size();
        }
    }

    // What follows a "<" that does not close an element.
    void markup() {
        if (peek() == '?') return skipPast("?>");
        if (peek() != '!') return element();
        if (startsWith("!--")) return skipPast("-->");
        if (startsWith("![CDATA[")) return skipPast("]]>");
        if (startsWith("!DOCTYPE") && isBlank(peek(8))) return doctype();
        skipPast(">");
    }

    void doctype() {
        int brackets = 0;
        for (; peek() != '\0'; ++pos_) {
            const char c = peek();
            if (c == '[') ++brackets;
            if (c == ']' && brackets > 0) --brackets;
            if (c == '>' && brackets == 0) {
                ++pos_;
                return;
            }
        }
        stopped_ = true;
    }

    void element() {
        const std::size_t nameStart = pos_;
        while (isNameChar(peek())) ++pos_;
        if (pos_ == nameStart) return stop();
        skipBlanks();
        if (!attributes()) return stop();
        if (peek() == '/' && peek(1) == '>') {
            pos_ += 2;
            return;
        }
        if (peek() != '>') return stop();
        ++pos_;
        open();
    }

    bool attributes() {
        while (isAttributeNameChar(peek())) {
            while (isAttributeNameChar(peek())) ++pos_;
            skipBlanks();
            if (peek() != '=') return false;
            ++pos_;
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

    void closeTag() {
        ++pos_;
        while (isNameChar(peek())) ++pos_;
        skipBlanks();
        if (peek() != '>') return stop();
        ++pos_;
        --depth_;
    }

    void open() {
        if (++depth_ > limit_) {
            const auto line = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n') + 1;
            throw std::runtime_error("XML elements are nested deeper than " + std::to_string(limit_) +
                                     " levels, the limit (line " + std::to_string(line) + ")");
        }
    }

    void stop() { stopped_ = true; }

    std::string_view text_;
    unsigned limit_;
    std::size_t pos_ = 0;
    unsigned depth_ = 0;
    bool stopped_ = false;
};

}  // namespace

void checkXmlNesting(std::string_view text, unsigned limit) { NestingScanner(text, limit).run(); }

}  // namespace QVPack
