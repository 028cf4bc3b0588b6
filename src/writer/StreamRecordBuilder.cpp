#include "writer/StreamRecordBuilder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/TreeKeys.hpp"
#include "format/Values.hpp"
#include "writer/XmlEventReader.hpp"
#include "writer/XmlNesting.hpp"

namespace QVPack {
namespace {

// A document the format refuses: the record builder names why.
struct Refused {};
[[noreturn]] void refuse() { throw Refused(); }

int rowIndex(std::string_view name) {
    for (std::size_t r = 0; r < kRowNames.size(); ++r) {
        if (name == kRowNames[r]) return static_cast<int>(r);
    }
    return -1;
}

// One child record of an open element: its name's number in the order
// names were first seen, its type, and where its payload ends, counted
// from the start of the children's payloads (the element's own value,
// known only when it closes, comes in front of them). A record the format
// can hold fits these widths; one that does not is refused as it comes.
struct ChildRecord {
    std::uint32_t end;
    std::uint16_t name;
    std::uint8_t type;
};

// An element being read, or the "<xmlattr>" child of one. Frames are
// kept for reuse, so their buffers keep their room from one element to
// the next at the same level.
struct Frame {
    std::string_view key;
    unsigned depth = 0;  // of its record: the root's is 0
    // Its text: a view into the XML text while it is one piece as it
    // stands there, else joined in `joined` (frames move as they grow in
    // number, so no view points into one).
    std::string_view textView;
    bool textJoined = false;
    std::string joined;
    bool commented = false;
    std::string comment;  // the first comment's text
    std::size_t children = 0;         // as the tree counts them: attributes, elements and comments
    std::size_t elementChildren = 0;  // elements only
    bool attributed = false;
    // The first four element children in the order row0 to row3, so far.
    std::size_t rowPrefix = 0;
    bool prefixBroken = false;
    std::array<bool, 4> rowSeen{};
    std::array<std::string, 4> rows;  // each row's payload
    std::vector<ChildRecord> records;
    std::string payloads;  // the leaf values among the children's payloads
    // Sections among the children: (where in `payloads` each stands, its number).
    std::vector<std::pair<std::size_t, std::uint32_t>> sections;
    std::uint64_t childrenSize = 0;  // `payloads` and the sections' records

    void reset(std::string_view name, unsigned recordDepth) {
        key = name;
        depth = recordDepth;
        textView = {};
        textJoined = false;
        commented = false;
        children = elementChildren = rowPrefix = 0;
        attributed = prefixBroken = false;
        rowSeen = {};
        records.clear();
        payloads.clear();
        sections.clear();
        childrenSize = 0;
    }

    std::string_view text() const { return textJoined ? std::string_view(joined) : textView; }

    // The rows of a float matrix: exactly four children, row0 to row3 in
    // any order; or, among more or fewer, row0 to row3 in order as the
    // first elements.
    bool isMatrix() const {
        if (children == 4) return elementChildren == 4 && std::all_of(rowSeen.begin(), rowSeen.end(), [](bool s) { return s; });
        return rowPrefix == kRowNames.size();
    }
};

// A finished section in the store: its header, child records and own
// value, then the leaf values among its children with its sections'
// records between them, together in one chunk of the store.
struct StoredSection {
    std::uint32_t chunk;
    std::uint32_t at;
    std::uint32_t headSize;
    std::uint32_t payloadsChunk;
    std::uint32_t payloadsAt;
    std::uint32_t payloadsSize;
    std::size_t sectionsBegin;  // in the builder's list of (offset, section)
    std::size_t sectionsEnd;
};

// The store's chunks: sections are packed into chunks of this size (one
// larger than half of it gets a chunk of its own), so the store grows
// without copying and without room reserved beyond a chunk.
constexpr std::size_t kStoreChunk = 1 << 20;

class StreamBuilder {
public:
    explicit StreamBuilder(std::string_view text) : text_(text) {}

    void open(std::string_view name) {
        if (refused_) return;
        guard([&] {
            if (depth_ == 0) {
                if (rootSeen_) refuse();  // a second root: the document is refused
                rootSeen_ = true;
                enter("root", 0);
                return;
            }
            finishAttributes();
            Frame& parent = current();
            ++parent.children;
            ++parent.elementChildren;
            if (!parent.prefixBroken && parent.rowPrefix < kRowNames.size()) {
                if (name == kRowNames[parent.rowPrefix]) {
                    ++parent.rowPrefix;
                } else {
                    parent.prefixBroken = true;
                }
            }
            enter(name, parent.depth + 1);
        });
    }

    void attribute(std::string_view name, std::string_view value) {
        if (refused_) return;
        guard([&] {
            if (!attributesOpen_) {
                Frame& element = current();
                element.attributed = true;
                ++element.children;
                attributesOpen_ = true;
                enter(kAttributesKey, element.depth + 1);
            }
            Frame& attributes = current();
            const std::size_t start = attributes.payloads.size();
            const int type = appendMarkedValue(name, value, std::nullopt, attributes.payloads);
            // An attribute has no mark: its value must come back from its text.
            if (markFor(type, value, std::string_view(attributes.payloads).substr(start))) refuse();
            addRecord(attributes, name, type, attributes.payloads.size() - start);
        });
    }

    void close() {
        if (refused_) return;
        guard([&] {
            finishAttributes();
            closeElement();
        });
    }

    void text(std::string_view value) {
        if (refused_ || depth_ == 0) return;
        if (value.empty()) return;
        guard([&] {
            finishAttributes();
            appendText(current(), value);
        });
    }

    void comment(std::string_view value) {
        if (refused_) return;
        guard([&] {
            if (depth_ == 0) return rootComment(value);
            finishAttributes();
            Frame& element = current();
            ++element.children;
            if (!element.commented) {
                element.commented = true;
                element.comment.assign(value);
            }
        });
    }

    bool refused() const { return refused_ || !rootSeen_; }

    // A comment at the top is a root level node of its own: the root, if
    // it is the only one, with the comment's text as its value.
    void rootComment(std::string_view value) {
        if (rootSeen_) refuse();
        rootSeen_ = true;
        enter("root", 0);
        current().textView = value;
        closeElement();
    }

    // The image, once the whole text is read and nothing was refused. The
    // stored records are released as they are copied into it.
    std::string image() {
        frames_ = {};
        std::vector<std::uint32_t> order(names_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
        std::vector<std::uint16_t> sortedIndex(names_.size());
        std::string image;
        image.reserve(kHeaderSize + tableSize() + rootSize_);
        appendLittleEndian(image, kMagic);
        image.push_back(static_cast<char>(kVersion));
        for (std::size_t i = 0; i < order.size(); ++i) {
            sortedIndex[order[i]] = static_cast<std::uint16_t>(i);
            image += names_[order[i]];
            image.push_back('\0');
        }
        image.push_back('\0');
        appendSections(image, sortedIndex);
        return image;
    }

private:
    template <class Step>
    void guard(Step step) {
        try {
            step();
        } catch (const Refused&) {
            refused_ = true;
        } catch (const std::runtime_error&) {
            refused_ = true;
        }
    }

    Frame& current() { return frames_[depth_ - 1]; }

    // A piece of an element's text: a view into the XML text stands as it
    // is until a second piece comes; a decoded piece, in the reader's
    // scratch buffer, is copied.
    void appendText(Frame& frame, std::string_view value) {
        const bool inText = value.data() >= text_.data() && value.data() < text_.data() + text_.size();
        if (frame.text().empty() && inText) {
            frame.textView = value;
            return;
        }
        if (!frame.textJoined) {
            frame.joined.assign(frame.textView);
            frame.textJoined = true;
        }
        frame.joined.append(value);
    }

    void enter(std::string_view name, unsigned recordDepth) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        frames_[depth_++].reset(name, recordDepth);
    }

    // The attributes of an element are its first child, a section that
    // ends where anything else of the element begins.
    void finishAttributes() {
        if (!attributesOpen_) return;
        attributesOpen_ = false;
        closeElement();
    }

    // Ends the frame on top: a row of its parent's matrix, a leaf value of
    // its parent, or a section.
    void closeElement() {
        Frame& frame = current();
        const bool matrix = frame.isMatrix();
        if (!matrix && std::any_of(frame.rowSeen.begin(), frame.rowSeen.end(), [](bool s) { return s; })) refuse();
        const int row = depth_ > 1 ? rowIndex(frame.key) : -1;
        if (row >= 0) return closeRow(frame, static_cast<std::size_t>(row));
        if (frame.records.empty() && depth_ > 1) return closeLeaf(frame, matrix);
        closeSection(frame, matrix);
    }

    void closeRow(Frame& frame, std::size_t row) {
        Frame& parent = frames_[depth_ - 2];
        // A row holds only its numbers (and comments).
        if (frame.elementChildren > 0 || frame.attributed || parent.rowSeen[row]) refuse();
        parent.rowSeen[row] = true;
        parent.rows[row].clear();
        if (!appendRowPayload(frame.text(), parent.rows[row])) refuse();
        --depth_;
    }

    void closeLeaf(Frame& frame, bool matrix) {
        Frame& parent = frames_[depth_ - 2];
        const std::size_t start = parent.payloads.size();
        const int type = appendValue(frame, matrix, parent.payloads);
        addRecord(parent, frame.key, type, parent.payloads.size() - start);
        --depth_;
    }

    void closeSection(Frame& frame, bool matrix) {
        if (frame.depth > kMaxNestingDepth) refuse();
        head_.assign(kNodeHeaderSize + kChildRecordSize * frame.records.size(), '\0');
        const int ownType = appendValue(frame, matrix, head_);
        const std::uint64_t ownSize = head_.size() - kNodeHeaderSize - kChildRecordSize * frame.records.size();
        if (ownSize + frame.childrenSize > kMaxPayloadArea) refuse();
        char* head = head_.data();
        storeLittleEndian(head, static_cast<std::uint16_t>(frame.records.size()));
        storeLittleEndian(head + kChildCountSize, makeDescriptor(ownType, static_cast<std::uint32_t>(ownSize)));
        char* record = head + kNodeHeaderSize;
        for (const ChildRecord& child : frame.records) {
            storeLittleEndian(record, child.name);
            storeLittleEndian(record + 2, makeDescriptor(child.type, static_cast<std::uint32_t>(ownSize + child.end)));
            record += kChildRecordSize;
        }
        // Sizes first: storing a large head or payloads moves it away.
        const std::size_t headSize = head_.size();
        const std::size_t payloadsSize = frame.payloads.size();
        const auto number = static_cast<std::uint32_t>(stored_.size());
        const auto [chunk, at] = store(head_);
        const auto [payloadsChunk, payloadsAt] = store(frame.payloads);
        stored_.push_back({chunk, at, static_cast<std::uint32_t>(headSize), payloadsChunk, payloadsAt,
                           static_cast<std::uint32_t>(payloadsSize), childSections_.size(),
                           childSections_.size() + frame.sections.size()});
        frame.payloads.clear();
        childSections_.insert(childSections_.end(), frame.sections.begin(), frame.sections.end());
        const std::uint64_t size = headSize + frame.childrenSize;
        --depth_;
        if (depth_ == 0) {
            rootSize_ = size;
            return;
        }
        Frame& parent = current();
        parent.sections.emplace_back(parent.payloads.size(), number);
        addRecord(parent, frame.key, TYPE_SECTION, size);
    }

    // Stores a section's head or payloads: the chunk and the offset in it.
    // Small ones fill one chunk after another; a large one is moved into a
    // chunk of its own, without a copy.
    std::pair<std::uint32_t, std::uint32_t> store(std::string& bytes) {
        if (bytes.size() > kStoreChunk / 2) {
            chunks_.push_back(std::move(bytes));
            bytes = std::string();
            sectionsIn_.push_back(1);
            return {static_cast<std::uint32_t>(chunks_.size() - 1), 0};
        }
        if (small_ == kNoChunk || chunks_[small_].capacity() - chunks_[small_].size() < bytes.size()) {
            chunks_.emplace_back().reserve(kStoreChunk);
            sectionsIn_.push_back(0);
            small_ = static_cast<std::uint32_t>(chunks_.size() - 1);
        }
        const auto at = static_cast<std::uint32_t>(chunks_[small_].size());
        chunks_[small_] += bytes;
        ++sectionsIn_[small_];
        return {small_, at};
    }

    // A section's head or payloads are in the image: their chunk goes
    // once nothing else in it is still to be copied.
    void release(std::uint32_t chunk) {
        if (--sectionsIn_[chunk] == 0) std::string().swap(chunks_[chunk]);
    }

    // An element's value beside its child records: its matrix, or its
    // text under its first comment.
    static int appendValue(const Frame& frame, bool matrix, std::string& out) {
        if (!matrix) {
            const std::optional<std::string_view> comment =
                frame.commented ? std::optional<std::string_view>(frame.comment) : std::nullopt;
            return appendMarkedValue(frame.key, frame.text(), comment, out);
        }
        if (!frame.text().empty()) refuse();
        for (const std::string& row : frame.rows) out += row;
        return TYPE_FLOAT;
    }

    void addRecord(Frame& parent, std::string_view name, int type, std::uint64_t size) {
        parent.childrenSize += size;
        if (parent.childrenSize > kMaxPayloadArea || parent.records.size() == kMaxChildren) refuse();
        parent.records.push_back({static_cast<std::uint32_t>(parent.childrenSize), static_cast<std::uint16_t>(nameNumber(name)),
                                  static_cast<std::uint8_t>(type)});
    }

    // The number of a name in the order names were first seen; a name
    // the string table cannot hold is refused, and so is a row's name
    // outside a matrix.
    std::uint32_t nameNumber(std::string_view name) {
        const auto found = numbers_.find(name);
        if (found != numbers_.end()) return found->second;
        if (name.size() > kMaxNameLength || rowIndex(name) >= 0 || names_.size() > kMaxNameIndex) refuse();
        const auto number = static_cast<std::uint32_t>(names_.size());
        numbers_.emplace(names_.emplace_back(name), number);
        return number;
    }

    std::size_t tableSize() const {
        std::size_t size = 1;
        for (const std::string& name : names_) size += name.size() + 1;
        return size;
    }

    // Each stored section with its header in front of its children, the
    // root first, walked with a stack of its own.
    void appendSections(std::string& image, const std::vector<std::uint16_t>& sortedIndex) {
        struct Visit {
            std::uint32_t section;
            std::size_t next;       // its next section among its children
            std::size_t copied;     // of its leaf values
        };
        std::vector<Visit> stack;
        const auto begin = [&](std::uint32_t number) {
            const StoredSection& section = stored_[number];
            const std::size_t at = image.size();
            image.append(chunks_[section.chunk], section.at, section.headSize);
            release(section.chunk);
            const std::size_t childCount = loadLittleEndian<std::uint16_t>(image.data() + at);
            for (std::size_t i = 0; i < childCount; ++i) {
                char* name = image.data() + at + kNodeHeaderSize + i * kChildRecordSize;
                storeLittleEndian(name, sortedIndex[loadLittleEndian<std::uint16_t>(name)]);
            }
            stack.push_back({number, section.sectionsBegin, 0});
        };
        begin(static_cast<std::uint32_t>(stored_.size() - 1));
        while (!stack.empty()) {
            Visit& visit = stack.back();
            const StoredSection& section = stored_[visit.section];
            const std::string& chunk = chunks_[section.payloadsChunk];
            const std::size_t payloadsAt = section.payloadsAt;
            if (visit.next == section.sectionsEnd) {
                image.append(chunk, payloadsAt + visit.copied, section.payloadsSize - visit.copied);
                release(section.payloadsChunk);
                stack.pop_back();
                continue;
            }
            const auto [offset, child] = childSections_[visit.next++];
            image.append(chunk, payloadsAt + visit.copied, offset - visit.copied);
            visit.copied = offset;
            begin(child);
        }
    }

    const std::string_view text_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    bool attributesOpen_ = false;
    bool rootSeen_ = false;
    bool refused_ = false;
    std::deque<std::string> names_;
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    static constexpr std::uint32_t kNoChunk = UINT32_MAX;
    std::string head_;  // the section being stored: its header, child records and own value
    std::vector<std::string> chunks_;
    std::vector<std::size_t> sectionsIn_;  // of each chunk, not yet in the image
    std::uint32_t small_ = kNoChunk;
    std::vector<StoredSection> stored_;
    std::vector<std::pair<std::size_t, std::uint32_t>> childSections_;
    std::uint64_t rootSize_ = 0;
};

}  // namespace

std::optional<std::string> streamPackedImage(std::string_view text, const std::function<void()>& release) {
    StreamBuilder builder(text);
    XmlEventReader<StreamBuilder, false>(text, builder, kMaxXmlDepth).run();
    if (builder.refused()) return std::nullopt;
    release();
    return builder.image();
}

}  // namespace QVPack
