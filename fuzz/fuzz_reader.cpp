// The streaming engine's XML reader against the XML library's parser:
// for every text, the reader reports what the parser builds (elements,
// attributes, texts, CDATA and comments, in order, with the same bytes),
// or refuses the text as the parser does; past a depth limit, it refuses
// it as the nesting scan does, naming the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/detail/rapidxml.hpp>

#include "FuzzInput.hpp"
#include "stream/XmlEventReader.hpp"
#include "tree/XmlNesting.hpp"

namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using Node = rapidxml::xml_node<char>;

constexpr int kParseFlags =
    rapidxml::parse_normalize_whitespace | rapidxml::parse_trim_whitespace | rapidxml::parse_comment_nodes;
// Deeper texts are not parsed: the parser recurses once per level.
constexpr unsigned kParseAtMost = 4000;
// A limit small inputs reach, for the refusal and its line.
constexpr unsigned kSmallLimit = 40;

// The events as one string, each a letter and its parts, zero-separated;
// apart, what the reader tells of the blanks it drops or collapses, which
// the parser does not tell.
struct Log {
    std::string events;
    std::string blankEvents;
    void add(char kind, std::string_view first = {}, std::string_view second = {}) {
        events.push_back(kind);
        events.append(first).push_back('\0');
        events.append(second).push_back('\0');
    }
    void open(std::string_view name) { add('O', name); }
    void attribute(std::string_view name, std::string_view value) { add('A', name, value); }
    void close() { add('C'); }
    void text(std::string_view value, bool collapsed = false) {
        add('T', value);
        blankEvents.push_back(collapsed ? 'c' : 't');
    }
    void blanks() { blankEvents.push_back('b'); }
    void comment(std::string_view value) { add('M', value); }
};

// What the reader makes of the text: its events, or its message; read in
// place and not, which must agree (in what they tell of blanks too), the
// text left as it was when not.
std::pair<bool, std::string> readerOutcome(const std::string& text, unsigned limit) {
    std::pair<bool, std::string> outcomes[2];
    std::string blanks[2];
    std::string inPlace = text;
    for (const bool decodeInPlace : {true, false}) {
        Log log;
        auto& outcome = outcomes[decodeInPlace];
        try {
            if (decodeInPlace) {
                QVPack::XmlEventReader<Log>(inPlace.data(), log, limit).run();
            } else {
                QVPack::XmlEventReader<Log, false>(text.c_str(), log, limit).run();
            }
            outcome = {true, log.events};
            blanks[decodeInPlace] = log.blankEvents;
        } catch (const std::runtime_error& error) {
            outcome = {false, error.what()};
        }
    }
    if (outcomes[0] != outcomes[1] || blanks[0] != blanks[1]) std::abort();
    return outcomes[0];
}

// The parser's document as the same events, walked without recursion.
std::string parsedEvents(const rapidxml::xml_document<char>& document) {
    Log log;
    std::vector<const Node*> pending;  // the next node at each open level
    pending.push_back(document.first_node());
    while (!pending.empty()) {
        const Node* node = pending.back();
        if (node == nullptr) {
            pending.pop_back();
            if (!pending.empty()) log.close();
            continue;
        }
        pending.back() = node->next_sibling();
        const std::string_view value(node->value(), node->value_size());
        switch (node->type()) {
            case rapidxml::node_element:
                log.open({node->name(), node->name_size()});
                for (const auto* a = node->first_attribute(); a; a = a->next_attribute()) {
                    log.attribute({a->name(), a->name_size()}, {a->value(), a->value_size()});
                }
                pending.push_back(node->first_node());
                break;
            case rapidxml::node_data:
            case rapidxml::node_cdata:
                log.text(value);
                break;
            case rapidxml::node_comment:
                log.comment(value);
                break;
            default:
                std::abort();  // the flags build no other node
        }
    }
    return log.events;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = QVPackFuzz::fuzzText(data, size);

    // Past a limit, the reader refuses as the nesting scan does.
    const auto small = readerOutcome(text, kSmallLimit);
    std::string scanned;
    try {
        QVPack::checkXmlNesting(text, kSmallLimit);
    } catch (const std::runtime_error& error) {
        scanned = error.what();
    }
    if (!scanned.empty()) require(!small.first && small.second == scanned);

    if (QVPack::xmlNestingDepth(text, kParseAtMost) > kParseAtMost) return 0;
    const auto read = readerOutcome(text, kParseAtMost);
    std::string parsedText = text;
    rapidxml::xml_document<char> document;
    try {
        document.parse<kParseFlags>(parsedText.data());
    } catch (const rapidxml::parse_error&) {
        require(!read.first && read.second == "XML parsing error");
        return 0;
    }
    require(read.first && read.second == parsedEvents(document));
    if (scanned.empty()) require(small == read);
    return 0;
}
