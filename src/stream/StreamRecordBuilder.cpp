#include "stream/StreamRecordBuilder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/Classify.hpp"
#include "format/HeaderAndNames.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/TextBlanks.hpp"
#include "format/TreeKeys.hpp"
#include "format/Values.hpp"
#include "io/HugePages.hpp"
#include "kernels/WordScan.hpp"
#include "packed/PackRefusals.hpp"
#include "stream/SectionStore.hpp"
#include "stream/XmlEventReader.hpp"

namespace QVPack {
namespace {

// The row a name of `size` bytes whose first eight are `word` (as
// StreamBuilder::nameWord gives them) stands for: 0 to 3 for row0 to row3,
// -1 for any other name.
int rowIndex(std::size_t size, std::uint64_t word) {
    constexpr std::uint64_t kRow = 'r' | 'o' << 8 | 'w' << 16;
    const auto row = static_cast<int>(word >> 24) - '0';
    if (size != 4 || (word & 0xFFFFFF) != kRow || row < 0 || row > 3) return -1;
    return row;
}

// The mark that a comment's text is, or an empty view for any other
// comment: only a mark changes what a text packs as, so no other
// comment's text is kept.
std::string_view markOf(std::string_view comment) {
    for (const std::string_view mark : {kStringMarker, kBlobMarker, kFloatMarker}) {
        if (comment == mark) return mark;
    }
    return {};
}

// Where a check stands in the order the record builder of the tree engine
// runs them: the events of the document (each element's start and end,
// each attribute, the start and end of each element's attributes) are
// numbered as they come, and a check is placed at one event, after the
// checks before it there. The refusal a document gets is the one at the
// smallest key, whatever order the checks are made in here.
constexpr std::uint64_t kNoKey = UINT64_MAX;
constexpr std::uint64_t keyOf(std::uint64_t event, unsigned step) { return event << 3 | step; }
// At a section's start: its depth, its own value, the room that value takes.
constexpr unsigned kDepthStep = 0;
constexpr unsigned kOwnValueStep = 1;
constexpr unsigned kOwnAreaStep = 2;
// At the end of a value that is no section (an attribute's at its event):
// the value, an attribute's mark, its name.
constexpr unsigned kValueStep = 0;
constexpr unsigned kMarkStep = 1;
// At a section's end: the room its children's values take, their number,
// its name.
constexpr unsigned kAreaStep = 0;
constexpr unsigned kChildCountStep = 1;
constexpr unsigned kNameStep = 2;

// The first refusal in an order of keys.
struct Refusal {
    std::uint64_t key = kNoKey;
    std::string message;

    bool found() const { return key != kNoKey; }
    // Forgets the refusal; its message stays until another is kept.
    void clear() { key = kNoKey; }
    void keep(std::uint64_t at, std::string text) {
        if (at >= key) return;
        key = at;
        message = std::move(text);
    }
};

// The names of the document, for its string table: every element's and
// attribute's name but the rows' and the root's own, and "<xmlattr>" when
// an element has attributes, each with the key of its first use as a
// record's name. Past the most a table can hold, only the smallest names
// that fit are kept: a record named by any other one is refused, at the
// first such use, once the whole document is read.
class NameTable {
public:
    static constexpr std::uint32_t kNoName = UINT32_MAX;

    // The name's number in the order names were first seen (once the table
    // is too large, any number: no record is stored any more). `word` is
    // the name's first eight bytes (nameWord).
    std::uint32_t add(std::string_view name, std::uint64_t word) {
        // Names come back again and again (siblings, the attributes of
        // like elements): a name seen lately is found here by its first word,
        // without hashing it whole. Adding a name again changes nothing in
        // the table.
        Recent& recent = recent_[recentSlot(word, name.size())];
        // (An empty slot matches no name: names are never empty.)
        if (recent.word == word && sameTail(recent.name, name)) return recent.number;
        recent = {word, name, addOnce(name)};
        return recent.number;
    }

    // The name of a record, at `key`.
    void use(std::uint64_t key, std::uint32_t number, std::string_view name) {
        if (!smallest_.empty()) return useBeyond(key, name);
        if (firstUse_[number] != kNoKey) return;
        firstUse_[number] = key;
        uses_.push_back({key, name});
    }

    // Forgets the uses after `key`: the records there were never made,
    // being the rows of a float matrix.
    void forgetUsesAfter(std::uint64_t key) {
        while (!uses_.empty() && uses_.back().first > key) {
            unuse(uses_.back());
            uses_.pop_back();
        }
        if (beyond_ > key) beyond_ = kNoKey;
    }

    // A document whose table the format cannot hold is refused.
    bool refuses() const { return !longest_.empty() || !smallest_.empty(); }
    // The first over-long name in the table's order, if any.
    std::string_view overlong() const { return longest_; }
    // The key of the first record whose name is past the most a table holds.
    std::uint64_t overflowKey() const { return beyond_; }
    const std::vector<std::string_view>& names() const { return names_; }

private:
    struct Recent {
        std::uint64_t word = 0;
        std::string_view name;
        std::uint32_t number = kNoName;
    };

    static std::size_t recentSlot(std::uint64_t word, std::size_t size) {
        return static_cast<std::size_t>(((word ^ size) * 0x9E3779B97F4A7C15u) >> 56) % kRecentSlots;
    }

    // Two names of the same first word: the same name if their sizes and the
    // bytes past it agree.
    static bool sameTail(std::string_view seen, std::string_view name) {
        if (seen.size() != name.size()) return false;
        return name.size() <= sizeof(std::uint64_t) || seen.substr(sizeof(std::uint64_t)) == name.substr(sizeof(std::uint64_t));
    }

    // The name of a record once the table is too large: its first use is
    // kept while it is among the smallest names.
    [[gnu::noinline]] void useBeyond(std::uint64_t key, std::string_view name) {
        const auto found = smallest_.find(name);
        if (found == smallest_.end()) {
            beyond_ = std::min(beyond_, key);
        } else if (found->second == kNoKey) {
            found->second = key;
            uses_.push_back({key, name});
            if (uses_.size() > 4 * (kMaxNameIndex + 1)) dropStaleUses();
        }
    }

    // Out of line, so that finding a recent name stays small enough to be
    // inlined where names come.
    [[gnu::noinline]] std::uint32_t addOnce(std::string_view name) {
        if (name.size() > kMaxNameLength && (longest_.empty() || name < longest_)) longest_ = name;
        if (!smallest_.empty()) return addBeyond(name);
        const auto [found, added] = numbers_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
        if (!added) return found->second;
        const std::uint32_t number = found->second;
        names_.push_back(name);
        firstUse_.push_back(kNoKey);
        if (names_.size() > kMaxNameIndex + 1) keepSmallest();
        return number;
    }

    // The table grows past the most it can hold: it keeps the names that
    // fit, the smallest ones.
    void keepSmallest() {
        for (std::size_t i = 0; i < names_.size(); ++i) smallest_.emplace(names_[i], firstUse_[i]);
        numbers_ = {};
        names_ = {};
        firstUse_ = {};
        dropLargest();
    }

    std::uint32_t addBeyond(std::string_view name) {
        if (smallest_.count(name) != 0 || name > std::prev(smallest_.end())->first) return 0;
        smallest_.emplace(name, kNoKey);
        dropLargest();
        return 0;
    }

    // A name that no longer fits: its first use, if any, is refused.
    void dropLargest() {
        const auto largest = std::prev(smallest_.end());
        beyond_ = std::min(beyond_, largest->second);
        smallest_.erase(largest);
    }

    void unuse(const std::pair<std::uint64_t, std::string_view>& use) {
        if (smallest_.empty()) {
            firstUse_[numbers_.find(use.second)->second] = kNoKey;
            return;
        }
        const auto found = smallest_.find(use.second);
        if (found != smallest_.end() && found->second == use.first) found->second = kNoKey;
    }

    void dropStaleUses() {
        const auto stale = [&](const std::pair<std::uint64_t, std::string_view>& use) {
            const auto found = smallest_.find(use.second);
            return found == smallest_.end() || found->second != use.first;
        };
        uses_.erase(std::remove_if(uses_.begin(), uses_.end(), stale), uses_.end());
    }

    static constexpr std::size_t kRecentSlots = 256;
    std::array<Recent, kRecentSlots> recent_{};
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    std::vector<std::string_view> names_;
    std::vector<std::uint64_t> firstUse_;
    // Past the most a table holds: the smallest names, with their first uses.
    std::map<std::string_view, std::uint64_t> smallest_;
    // The first uses in the order they came (which is the order of keys).
    std::vector<std::pair<std::uint64_t, std::string_view>> uses_;
    std::uint64_t beyond_ = kNoKey;  // the first use of a name past the table's end
    std::string_view longest_;       // the smallest over-long name
};

// One child record of an open element: its name's number in the order
// names were first seen, its type, and where its payload ends, counted
// from the start of the children's payloads (the element's own value,
// known only when it closes, comes in front of them).
struct ChildRecord {
    std::uint32_t end;
    std::uint16_t name;
    std::uint8_t type;
};

// What an element named as a row holds, should it be one of its parent's
// matrix rows.
enum class RowContent : std::uint8_t { kNumbers, kElements, kNoNumbers };

// An element's value beside its child records: its type (none when it is
// refused), the size of its payload, and whether its text comes back as
// written (a matrix's rows are counted each on its own).
struct Value {
    int type = -1;
    std::uint64_t size = 0;
    bool comesBack = true;
};

// An element being read, or the "<xmlattr>" child of one. Frames are
// kept for reuse, so their buffers keep their room from one element to
// the next at the same level.
struct OpenElement {
    std::string_view key;
    unsigned depth = 0;  // of its record: the root's is 0
    std::uint32_t name = NameTable::kNoName;
    std::uint64_t openEvent = 0;
    // Named as a row among its parent's first four elements: whether it
    // is a row or a record is known when the parent ends.
    bool rowCandidate = false;
    // Its text: a view into the XML text while it is one piece there
    // (pieces with only comments between them are moved together where
    // they stand), else joined in `joined` (frames move as they grow in
    // number, so no view points into one).
    std::string_view textView;
    std::size_t elementsBeforeText = 0;  // element children before the text's last piece
    bool textJoined = false;
    std::string joined;
    bool commented = false;
    std::string_view mark;  // the first comment's mark, empty for any other comment
    TextBlanks textBlanks;  // what the reading did to the blanks of its text
    std::size_t children = 0;         // as the tree counts them: attributes, elements and comments
    std::size_t elementChildren = 0;  // elements only
    bool attributed = false;
    // The first four element children in the order row0 to row3, so far.
    std::size_t rowPrefix = 0;
    bool prefixBroken = false;
    // The row candidates among the children, by row: how many, and what
    // the last of each holds.
    std::size_t rowCandidates = 0;
    std::array<std::uint8_t, 4> rowsNamed{};
    std::array<RowContent, 4> rowContents{};
    std::array<std::uint64_t, 4> rowSizes{};
    std::array<std::string, 4> rows;  // each row's payload, while records are stored
    std::size_t recordCount = 0;      // child records, the row candidates aside
    std::vector<ChildRecord> records;
    std::uint64_t childrenSize = 0;  // the children's payloads, sections' records included
    // The first refusal at or below it, and the size of its children's
    // payloads before the child it lies in; the same of the row
    // candidates taken as records.
    Refusal refusal;
    std::uint64_t sizeBeforeRefusal = 0;
    Refusal candidateRefusal;
    std::uint64_t sizeBeforeCandidateRefusal = 0;

    void reset(std::string_view elementName, unsigned recordDepth, std::uint32_t number, bool candidate,
               std::uint64_t event) {
        key = elementName;
        depth = recordDepth;
        name = number;
        openEvent = event;
        rowCandidate = candidate;
        textView = {};
        textJoined = false;
        commented = false;
        textBlanks = {};
        children = elementChildren = rowPrefix = rowCandidates = recordCount = 0;
        attributed = prefixBroken = false;
        rowsNamed = {};
        records.clear();
        childrenSize = 0;
        refusal.clear();
        candidateRefusal.clear();
    }

    std::string_view text() const { return textJoined ? std::string_view(joined) : textView; }

    // The rows of a float matrix: exactly four children, row0 to row3 in
    // any order; or, among more or fewer, row0 to row3 in order as the
    // first elements.
    bool isMatrix() const {
        if (children == 4) return elementChildren == 4 && rowsNamed == std::array<std::uint8_t, 4>{1, 1, 1, 1};
        return rowPrefix == kRowNames.size();
    }

    // Whether the children so far leave it a matrix when it ends: its
    // first four elements row0 to row3 in order, or so far at most four
    // children, each a row named once.
    bool mayBeMatrix() const {
        if (!prefixBroken) return true;
        const bool distinct = std::all_of(rowsNamed.begin(), rowsNamed.end(), [](std::uint8_t n) { return n <= 1; });
        return children <= 4 && elementChildren == children && rowCandidates == elementChildren && distinct;
    }

    // Keeps a refusal from a child, or from below one, if it is the first.
    void keepFromChild(Refusal&& other, std::uint64_t sizeBefore) {
        if (other.key >= refusal.key) return;
        refusal = std::move(other);
        sizeBeforeRefusal = sizeBefore;
    }

    // Not a matrix: the row candidates are records, and refused.
    void takeCandidatesAsRecords() {
        recordCount += rowCandidates;
        keepFromChild(std::move(candidateRefusal), sizeBeforeCandidateRefusal);
    }
};

class StreamBuilder {
public:
    // Reads names from `text`, the XML that every name lies in.
    explicit StreamBuilder(char* text) : writable_(text), text_(text) {}

    void open(std::string_view name) {
        if (ignoring()) return;
        if (depth_ == 0) return openRoot();
        finishAttributes();
        OpenElement& parent = current();
        ++parent.children;
        ++parent.elementChildren;
        parent.textBlanks.childNode();
        const std::uint64_t word = nameWord(name);
        const int row = rowIndex(name.size(), word);
        if (!parent.prefixBroken && parent.rowPrefix < kRowNames.size()) {
            if (row == static_cast<int>(parent.rowPrefix)) {
                ++parent.rowPrefix;
            } else {
                parent.prefixBroken = true;
            }
        }
        // An element in a row is refused: the row holds elements, or is a
        // record, whose name is not in the table.
        if (parent.rowCandidate) storeNoMore();
        const bool candidate = row >= 0 && parent.elementChildren <= kRowNames.size();
        if (candidate) {
            ++parent.rowCandidates;
            ++parent.rowsNamed[static_cast<std::size_t>(row)];
        } else if (row >= 0) {
            storeNoMore();  // a record named as a row
        }
        // Row candidates of an element that cannot be a matrix are records
        // named as rows: the document is refused.
        if (parent.rowCandidates > 0 && !parent.mayBeMatrix()) storeNoMore();
        const unsigned depth = parent.depth + 1;
        enter(name, depth, row >= 0 ? NameTable::kNoName : nameNumber(name, word), candidate);
    }

    void attribute(std::string_view name, std::string_view value) {
        if (ignoring()) return;
        if (!attributesOpen_) openAttributes();
        const std::uint64_t event = event_++;
        const std::uint64_t word = nameWord(name);
        const std::uint32_t number = rowIndex(name.size(), word) >= 0 ? NameTable::kNoName : nameNumber(name, word);
        OpenElement& attributes = current();
        if (attributes.refusal.found()) return refusedChild(attributes);
        std::string& out = checkOnly_ ? scratch_ : valueRoom(value, std::nullopt);
        const std::size_t start = out.size();
        bool comesBack = true;
        const int type = appendMarkedValue(name, value, std::nullopt, out, comesBack);
        Refusal refusal;
        // An attribute has no mark: its value must come back from its text.
        if (const char* mark = markFor(type, value, std::string_view(out).substr(start))) {
            refusal.keep(keyOf(event, kMarkStep), attributeNeedsMark(name, mark));
        } else {
            checkName(refusal, name, number, event);
        }
        if (refusal.found()) {
            out.resize(start);
            attributes.keepFromChild(std::move(refusal), attributes.childrenSize);
            return refusedChild(attributes);
        }
        addRecord(attributes, number, type, out.size() - start);
        countLoss(comesBack);
        keepValue();
    }

    void close() {
        if (ignoring()) return;
        finishAttributes();
        closeElement();
    }

    void text(std::string_view value, bool collapsed) {
        if (ignoring() || depth_ == 0 || value.empty()) return;
        finishAttributes();
        OpenElement& frame = current();
        frame.textBlanks.piece(value, collapsed);
        appendText(frame, value);
    }

    void blanks() {
        if (ignoring() || depth_ == 0) return;
        finishAttributes();
        current().textBlanks.dropped();
    }

    void comment(std::string_view value) {
        if (ignoring()) return;
        if (depth_ == 0) return rootComment(value);
        finishAttributes();
        OpenElement& element = current();
        ++element.children;
        element.textBlanks.childNode();
        if (!element.commented) {
            element.commented = true;
            element.mark = markOf(value);
        }
    }

    // Once the whole text is read: the document's first refusal, in the
    // tree engine's order (throwing the one that the tree engine's reader
    // makes), or nothing.
    std::optional<std::string> refusal() const {
        if (roots_ != 1) throw std::runtime_error("XML file must contain only 1 root level node");
        if (!names_.overlong().empty()) return nameTooLong(names_.overlong());
        if (names_.overflowKey() < result_.key) return std::string(kTableOverflow);
        if (result_.found()) return result_.message;
        return std::nullopt;
    }

    // The magic, version and string table of the image, which `image`
    // completes: these are taken while the XML text, which the names are
    // views into, is still there.
    std::string headerAndNames() {
        frames_ = {};
        const std::vector<std::string_view>& names = names_.names();
        std::vector<std::uint32_t> order(names.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
        sortedIndex_.resize(names.size());
        std::size_t tableSize = 1;
        for (const std::string_view name : names) tableSize += name.size() + 1;
        std::string start;
        start.reserve(kHeaderSize + tableSize);
        for (std::size_t i = 0; i < order.size(); ++i) sortedIndex_[order[i]] = static_cast<std::uint16_t>(i);
        appendHeaderAndNames(start, order.size(), [&](std::size_t i) { return names[order[i]]; });
        return start;
    }

    // The image: `start` (headerAndNames), then the stored records and
    // values, which are released as they are copied into it.
    std::string image(const std::string& start) {
        std::string image;
        image.reserve(start.size() + rootSize_);
        adviseHugePages(image.data(), image.capacity());
        image = start;
        image.resize(start.size() + rootSize_);
        store_.writeImage(image.data() + start.size(), rootSize_, sortedIndex_);
        return image;
    }

    // How many texts of a document that packs will not come back as
    // written: each text is counted where the tree engine's record
    // builder counts it, as a value or a matrix row that is stored.
    std::size_t lostTexts() const { return lostTexts_; }

private:
    // After a second root level node nothing more counts: the document is
    // refused for that.
    bool ignoring() const { return roots_ > 1; }

    void openRoot() {
        ++roots_;
        if (!ignoring()) enter(kRootName, 0, NameTable::kNoName, false);
    }

    // A comment at the top is a root level node of its own: the root, if
    // it is the only one, with the comment's text as its value.
    void rootComment(std::string_view value) {
        openRoot();
        if (ignoring()) return;
        current().textView = value;
        closeElement();
    }

    void openAttributes() {
        OpenElement& element = current();
        element.attributed = true;
        ++element.children;
        if (element.rowCandidate) storeNoMore();
        attributesOpen_ = true;
        const unsigned depth = element.depth + 1;
        enter(kAttributesKey, depth, nameNumber(kAttributesKey, nameWord(kAttributesKey)), false);
    }

    OpenElement& current() { return frames_[depth_ - 1]; }

    // A piece of an element's text, a view into the XML text (decoded
    // where it stands): it stands as it is until a second piece comes.
    void appendText(OpenElement& frame, std::string_view value) {
        if (frame.text().empty()) {
            frame.textView = value;
            frame.elementsBeforeText = frame.elementChildren;
            return;
        }
        if (!frame.textJoined && frame.elementsBeforeText == frame.elementChildren) return joinInPlace(frame, value);
        if (!frame.textJoined) {
            frame.joined.assign(frame.textView);
            frame.textJoined = true;
        }
        frame.joined.append(value);
    }

    // The next piece of a text with nothing but comments (or what the
    // parser skips) since the last: moved in the XML text to follow it,
    // over markup already read that nothing points into.
    void joinInPlace(OpenElement& frame, std::string_view value) {
        char* end = writable_ + (frame.textView.data() + frame.textView.size() - text_.data());
        std::memmove(end, value.data(), value.size());
        frame.textView = std::string_view(frame.textView.data(), frame.textView.size() + value.size());
    }

    void enter(std::string_view name, unsigned recordDepth, std::uint32_t number, bool candidate) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        frames_[depth_++].reset(name, recordDepth, number, candidate, event_++);
    }

    // The number of `name`, whose first eight bytes (nameWord) are `word`.
    std::uint32_t nameNumber(std::string_view name, std::uint64_t word) {
        const std::uint32_t number = names_.add(name, word);
        if (names_.refuses()) storeNoMore();
        return number;
    }

    // The first eight bytes of `name` (zeros past its end) as a
    // little-endian number. A name in the XML text is loaded as one word
    // where eight bytes can be read: the zero byte behind the text is one
    // of them.
    std::uint64_t nameWord(std::string_view name) const {
        constexpr std::size_t kWordSize = sizeof(std::uint64_t);
        const bool inText = name.data() >= text_.data() && name.data() + kWordSize <= text_.data() + text_.size() + 1;
        if (inText || name.size() >= kWordSize) {
            const std::uint64_t word = loadWord(name.data());
            return name.size() >= kWordSize ? word : word & ((std::uint64_t{1} << (8 * name.size())) - 1);
        }
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < name.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
        return word;
    }

    // The attributes of an element are its first child, a section that
    // ends where anything else of the element begins.
    void finishAttributes() {
        if (!attributesOpen_) return;
        attributesOpen_ = false;
        closeElement();
    }

    // Ends the frame on top: a row candidate of its parent, a leaf value
    // of its parent, or a section.
    void closeElement() {
        OpenElement& frame = current();
        const std::uint64_t event = event_++;
        // Most elements hold a text alone: a leaf, with no rows to weigh.
        // (The attributes' frame counts its records only.)
        if (frame.children == 0 && frame.recordCount == 0 && !frame.rowCandidate && depth_ > 1) {
            return closeLeaf(frame, false, event);
        }
        const bool matrix = frame.isMatrix();
        if (!matrix) frame.takeCandidatesAsRecords();
        const bool leaf = frame.recordCount == 0 && depth_ > 1;
        // A leaf matrix holds nothing but its rows: no record below it is made.
        if (matrix && leaf) names_.forgetUsesAfter(keyOf(frame.openEvent, 0));
        if (frame.rowCandidate) return closeCandidate(frame, matrix, leaf, event);
        if (leaf) return closeLeaf(frame, matrix, event);
        closeSection(frame, matrix, event);
    }

    // A row candidate: kept as its parent's row, and as the refusal it
    // gets as a record (its name is not in the table).
    void closeCandidate(OpenElement& row, bool matrix, bool leaf, std::uint64_t event) {
        OpenElement& parent = frames_[depth_ - 2];
        const auto r = static_cast<std::size_t>(rowIndex(row.key.size(), nameWord(row.key)));
        RowContent& content = parent.rowContents[r];
        parent.rows[r].clear();
        if (row.elementChildren > 0 || row.attributed) {
            content = RowContent::kElements;
        } else {
            bool comesBack = true;
            const bool numbers = appendRowPayload(row.text(), parent.rows[r], comesBack);
            content = numbers ? RowContent::kNumbers : RowContent::kNoNumbers;
            countLoss(comesBack);
        }
        parent.rowSizes[r] = parent.rows[r].size();
        if (checkOnly_) parent.rows[r].clear();
        if (leaf) {
            // Only a matrix or a marked text can be refused before the
            // name is: any other text is a value of some type.
            if (matrix || row.commented) appendValue(row, row.text(), matrix, keyOf(event, kValueStep), scratch_);
            row.refusal.keep(keyOf(event, kNameStep), kKeyNotFound);
        } else {
            recordChecks(row, matrix, event, scratch_);
        }
        scratch_.clear();
        if (row.refusal.key < parent.candidateRefusal.key) {
            parent.candidateRefusal = std::move(row.refusal);
            parent.sizeBeforeCandidateRefusal = parent.childrenSize;
        }
        --depth_;
    }

    void closeLeaf(OpenElement& leaf, bool matrix, std::uint64_t event) {
        OpenElement& parent = frames_[depth_ - 2];
        --depth_;
        if (parent.refusal.found()) return refusedChild(parent);
        const std::string_view text = leaf.text();
        std::string& out = checkOnly_ ? scratch_ : leafRoom(leaf, text, matrix);
        const std::size_t start = out.size();
        const Value value = appendValue(leaf, text, matrix, keyOf(event, kValueStep), out);
        if (value.type >= 0) checkName(leaf.refusal, leaf.key, leaf.name, event);
        if (leaf.refusal.found()) {
            out.resize(start);
            parent.keepFromChild(std::move(leaf.refusal), parent.childrenSize);
            return refusedChild(parent);
        }
        addRecord(parent, leaf.name, value.type, value.size);
        countLoss(textComesBack(leaf.textBlanks.change(), value.type, value.comesBack));
        keepValue();
    }

    // A value made in the store's room is kept; one only checked is dropped.
    void keepValue() {
        if (checkOnly_) return scratch_.clear();
        store_.keep();
    }

    // Where a leaf's value, of `text`, is made: a matrix takes its rows.
    std::string& leafRoom(const OpenElement& leaf, std::string_view text, bool matrix) {
        if (!matrix) return valueRoom(text, commentMark(leaf));
        return store_.room(matrixSize(leaf));
    }

    // Where the value of `text` is made: in the store, a long one in a
    // buffer that takes its room at once. No payload takes more than
    // twice its text (a one-digit float and its space take four bytes).
    std::string& valueRoom(std::string_view text, std::optional<std::string_view> mark) {
        const std::size_t bound = 2 * text.size() + 8;
        std::string& out = store_.room(bound);
        if (SectionStore::isLarge(bound)) out.reserve(out.size() + markedValueSize(text, mark));
        return out;
    }

    static std::optional<std::string_view> commentMark(const OpenElement& frame) {
        if (!frame.commented) return std::nullopt;
        return frame.mark;
    }

    static std::size_t matrixSize(const OpenElement& frame) {
        std::size_t size = 0;
        for (const std::uint64_t row : frame.rowSizes) size += static_cast<std::size_t>(row);
        return size;
    }

    void closeSection(OpenElement& frame, bool matrix, std::uint64_t event) {
        if (!checkOnly_) startNodeRecord(frame, matrix);
        std::string& out = checkOnly_ ? scratch_ : nodeRecord_;
        const Value own = recordChecks(frame, matrix, event, out);
        countLoss(textComesBack(frame.textBlanks.change(), own.type, own.comesBack));
        scratch_.clear();
        if (frame.refusal.found()) storeNoMore();
        const std::uint64_t size = kNodeHeaderSize + kChildRecordSize * frame.recordCount + own.size + frame.childrenSize;
        if (!checkOnly_) storeSection(frame, own);
        --depth_;
        if (depth_ == 0) {
            result_ = std::move(frame.refusal);
            rootSize_ = size;
            return;
        }
        OpenElement& parent = current();
        if (frame.refusal.found()) {
            parent.keepFromChild(std::move(frame.refusal), parent.childrenSize);
            return refusedChild(parent);
        }
        addRecord(parent, frame.name, TYPE_SECTION, size);
    }

    // The checks of a section, in the tree engine's order: at its start,
    // its depth, own value (appended to `out`) and the room that takes;
    // at its end, the room its values take, the number of its children
    // and its name. Its children's refusals lie between.
    Value recordChecks(OpenElement& frame, bool matrix, std::uint64_t event, std::string& out) {
        const std::uint64_t start = frame.openEvent;
        if (frame.depth > kMaxNestingDepth) {
            frame.refusal.keep(keyOf(start, kDepthStep), nestedTooDeep(frame.key));
            return {};
        }
        const Value own = appendValue(frame, frame.text(), matrix, keyOf(start, kOwnValueStep), out);
        if (own.type < 0) return own;
        if (own.size > kMaxPayloadArea) {
            frame.refusal.keep(keyOf(start, kOwnAreaStep), valuesTooLarge(frame.key));
            return own;
        }
        if (own.size + frame.childrenSize > kMaxPayloadArea) areaRefusal(frame, own.size, event);
        if (frame.refusal.found()) return own;
        if (frame.recordCount > kMaxChildren) {
            frame.refusal.keep(keyOf(event, kChildCountStep), kTooManyChildren);
        } else if (depth_ > 1) {
            checkName(frame.refusal, frame.key, frame.name, event);
        }
        return own;
    }

    // The values of a section take more room than it can address: the
    // tree engine refuses that at the first child whose payload ends past
    // the limit, which is here at the section's end, or just in front of
    // the child where its first refusal lies if the limit is passed
    // before that child.
    static void areaRefusal(OpenElement& frame, std::uint64_t ownSize, std::uint64_t event) {
        if (!frame.refusal.found()) return frame.refusal.keep(keyOf(event, kAreaStep), valuesTooLarge(frame.key));
        if (ownSize + frame.sizeBeforeRefusal <= kMaxPayloadArea) return;
        frame.refusal.message = valuesTooLarge(frame.key);
        --frame.refusal.key;
    }

    // A record's name: a row's is not in the table; any other is refused
    // at the end if the table cannot number it.
    void checkName(Refusal& refusal, std::string_view name, std::uint32_t number, std::uint64_t event) {
        if (number == NameTable::kNoName) return refusal.keep(keyOf(event, kNameStep), kKeyNotFound);
        names_.use(keyOf(event, kNameStep), number, name);
    }

    // A child of `parent` after a refusal there: only its number counts,
    // for whether `parent` is a section.
    void refusedChild(OpenElement& parent) {
        ++parent.recordCount;
        storeNoMore();
    }

    // An element's value beside its child records: its matrix, or its
    // text (`text`, frame.text()) under its first comment. A refusal is
    // kept at `key`.
    Value appendValue(OpenElement& frame, std::string_view text, bool matrix, std::uint64_t key, std::string& out) const {
        if (matrix) return appendMatrix(frame, key, out);
        const std::size_t start = out.size();
        // Without a comment the text rule gives any text a type.
        bool comesBack = true;
        if (!frame.commented) {
            const int type = appendClassified(text, out, comesBack);
            return {type, out.size() - start, comesBack};
        }
        try {
            const int type = appendMarkedValue(frame.key, text, frame.mark, out, comesBack);
            return {type, out.size() - start, comesBack};
        } catch (const std::runtime_error& error) {
            out.resize(start);
            frame.refusal.keep(key, error.what());
            return {};
        }
    }

    Value appendMatrix(OpenElement& frame, std::uint64_t key, std::string& out) const {
        if (!frame.text().empty()) {
            frame.refusal.keep(key, matrixHasText(frame.key));
            return {};
        }
        for (std::size_t r = 0; r < kRowNames.size(); ++r) {
            if (frame.rowContents[r] == RowContent::kElements) {
                frame.refusal.keep(key, rowHoldsElements(r, frame.key));
                return {};
            }
            if (frame.rowContents[r] == RowContent::kNoNumbers) {
                frame.refusal.keep(key, rowNotNumbers(r, frame.key));
                return {};
            }
        }
        Value value{TYPE_FLOAT, 0};
        for (std::size_t r = 0; r < kRowNames.size(); ++r) {
            value.size += frame.rowSizes[r];
            if (!checkOnly_) out += frame.rows[r];
        }
        return value;
    }

    void addRecord(OpenElement& parent, std::uint32_t name, int type, std::uint64_t size) {
        parent.childrenSize += size;
        ++parent.recordCount;
        // Past either limit the section is refused when it ends.
        if (parent.childrenSize > kMaxPayloadArea || parent.recordCount > kMaxChildren) storeNoMore();
        if (checkOnly_) return;
        parent.records.push_back({static_cast<std::uint32_t>(parent.childrenSize), static_cast<std::uint16_t>(name),
                                  static_cast<std::uint8_t>(type)});
    }

    // A row or a value whose text does not come back as written; counted
    // whether the document packs or not, a count that only matters when
    // it does.
    void countLoss(bool comesBack) { lostTexts_ += comesBack ? 0 : 1; }

    // The document is refused: from here on it is only checked, for the
    // refusal that comes first, and nothing is stored.
    void storeNoMore() {
        if (checkOnly_) return;
        checkOnly_ = true;
        for (OpenElement& frame : frames_) {
            frame.records = {};
            frame.rows = {};
        }
        nodeRecord_ = {};
        store_.clear();
    }

    // Room in `nodeRecord_` for a section's child records, and at once for a
    // long own value, which comes after them.
    void startNodeRecord(const OpenElement& frame, bool matrix) {
        const std::size_t records = kChildRecordSize * frame.records.size();
        const std::size_t bound = matrix ? matrixSize(frame) : 2 * frame.text().size() + 8;
        if (SectionStore::isLarge(bound)) {
            const std::size_t own = matrix ? bound : markedValueSize(frame.text(), commentMark(frame));
            nodeRecord_.reserve(records + own + kNodeHeaderSize);
        }
        nodeRecord_.assign(records, '\0');
    }

    // Stores a finished section's node record: its child records and own value,
    // which are in `nodeRecord_`, then its child count and own descriptor.
    void storeSection(const OpenElement& frame, const Value& own) {
        char* record = nodeRecord_.data();
        for (const ChildRecord& child : frame.records) {
            storeLittleEndian(record, child.name);
            storeLittleEndian(record + 2, makeDescriptor(child.type, static_cast<std::uint32_t>(own.size + child.end)));
            record += kChildRecordSize;
        }
        appendLittleEndian(nodeRecord_, static_cast<std::uint16_t>(frame.records.size()));
        appendLittleEndian(nodeRecord_, makeDescriptor(own.type, static_cast<std::uint32_t>(own.size)));
        store_.push(nodeRecord_);
    }

    std::vector<OpenElement> frames_;
    std::size_t depth_ = 0;
    std::uint64_t event_ = 0;
    bool attributesOpen_ = false;
    std::size_t roots_ = 0;  // root level nodes: elements and comments
    bool checkOnly_ = false;
    Refusal result_;
    NameTable names_;
    std::vector<std::uint16_t> sortedIndex_;  // of each name's number
    std::string nodeRecord_;  // the section being stored: its child records and own value
    std::string scratch_;  // values that are only checked
    SectionStore store_;
    std::uint64_t rootSize_ = 0;
    std::size_t lostTexts_ = 0;
    char* const writable_;
    const std::string_view text_;
};

}  // namespace

StreamPack streamPackedImage(char* text, const std::function<void()>& release) {
    StreamBuilder builder{text};
    XmlEventReader<StreamBuilder>(text, builder, kMaxXmlDepth).run();
    if (std::optional<std::string> refusal = builder.refusal()) return {std::nullopt, std::move(*refusal)};
    const std::string start = builder.headerAndNames();
    release();
    return {builder.image(start), {}, builder.lostTexts()};
}

}  // namespace QVPack
