// Builds a packed image from a parsed XML document, read through a node
// view: the tree engine's, over its property tree (PtreeView). The string
// table, the shapes of values (a matrix, a section, a marked or a plain
// value) and the order of its checks are the ones the streaming engine's
// builder (stream/StreamRecordBuilder) follows as elements close; the
// value rules (format/Values) and the messages (packed/PackRefusals) are
// shared by both.
//
// A view offers text(), empty(), size(), children() (each child a key and
// a view, in document order), == and node(), by which the changes of its
// texts' blanks are looked up.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "format/ByteOrder.hpp"
#include "format/HeaderAndNames.hpp"
#include "format/Layout.hpp"
#include "format/Markers.hpp"
#include "format/TextBlanks.hpp"
#include "format/TreeKeys.hpp"
#include "format/Values.hpp"
#include "packed/PackRefusals.hpp"

namespace QVPack {

// The parts of a node record written in place once their payloads are known.
void storeDescriptor(std::string& out, std::size_t at, int type, std::uint32_t end);
void storeUint16(std::string& out, std::size_t at, std::size_t value);
// The end offset of everything appended since `payloadStart` in the
// section `name`; throws when it does not fit 28 bits.
std::uint32_t payloadEnd(std::string_view name, const std::string& out, std::size_t payloadStart);

template <class View>
class RecordBuilder {
public:
    using BlankChanges = std::unordered_map<decltype(View().node()), BlankChange>;

    // The packed image of the document whose root element is `root`, and
    // in `lostTexts` the number of its texts that will not come back as
    // written (textComesBack), matrix rows counted one by one, given the
    // nodes whose texts' blanks the reading changed.
    static std::string packedImage(View root, const BlankChanges& blankChanges, std::size_t& lostTexts) {
        RecordBuilder builder(root, blankChanges);
        std::string image;
        const auto& table = builder.stringTable_;
        appendHeaderAndNames(image, table.size(), [&table](std::size_t i) { return std::string_view(table[i]); });
        builder.serializeTree(root, image);
        lostTexts = builder.lostTexts_;
        return image;
    }

private:
    using Child = typename View::Child;
    using Iterator = decltype(View().children().begin());
    using Rows = std::array<View, 4>;

    // What a node holds besides its text: the rows of a float matrix, and
    // how many children it writes as child records (all but comments and
    // rows).
    struct Shape {
        std::optional<Rows> rows;
        std::size_t childRecords = 0;

        // The attributes of an element are never a matrix: their children
        // are the attributes, whatever their names.
        Shape(std::string_view name, const View& node) {
            if (node.empty()) return;
            if (name != kAttributesKey) rows = matrixRows(node);
            for (const Child child : node.children()) {
                if (isChildRecord(child)) ++childRecords;
            }
        }

        bool isChildRecord(const Child& child) const {
            return child.key != kCommentKey && !(rows && std::find(rows->begin(), rows->end(), child.node) != rows->end());
        }
    };

    RecordBuilder(const View& root, const BlankChanges& blankChanges) : blankChanges_(blankChanges) {
        buildStringTable(root);
    }

    // The four rows of a float matrix: exactly four children named row0 to
    // row3 in any order, or, for a node whose own value is a matrix and
    // that has further children, row0 to row3 in order as its first
    // children other than comments and attributes (the form the unpacker
    // writes for it, which the XML reader reads with the attributes first).
    static std::optional<Rows> matrixRows(const View& node) {
        Rows rows{};
        if (node.size() == 4) {
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const auto found = firstNamed(node, kRowNames[r]);
                if (!found) return std::nullopt;
                rows[r] = *found;
            }
            return rows;
        }
        std::size_t r = 0;
        for (const Child child : node.children()) {
            if (r == rows.size()) break;
            if (child.key == kCommentKey || child.key == kAttributesKey) continue;
            if (child.key != kRowNames[r]) return std::nullopt;
            rows[r++] = child.node;
        }
        if (r < rows.size()) return std::nullopt;
        return rows;
    }

    static std::optional<View> firstNamed(const View& node, std::string_view key) {
        for (const Child child : node.children()) {
            if (child.key == key) return child.node;
        }
        return std::nullopt;
    }

    // Every key of the document once (a pre-order walk with an explicit
    // stack), sorted, without the names that are never child records.
    void buildStringTable(const View& root) {
        std::unordered_set<std::string_view> names;
        std::vector<std::pair<Iterator, Iterator>> stack{{root.children().begin(), root.children().end()}};
        while (!stack.empty()) {
            auto& [next, end] = stack.back();
            if (!(next != end)) {
                stack.pop_back();
                continue;
            }
            const Child child = *next;
            ++next;
            names.insert(child.key);
            if (!child.node.empty()) stack.emplace_back(child.node.children().begin(), child.node.children().end());
        }
        names.erase(kCommentKey);
        for (const std::string_view row : kRowNames) names.erase(row);
        stringTable_.assign(names.begin(), names.end());
        std::sort(stringTable_.begin(), stringTable_.end());
        indexes_.reserve(stringTable_.size());
        for (std::size_t i = 0; i < stringTable_.size(); ++i) {
            const std::string_view name = stringTable_[i];
            if (name.size() > kMaxNameLength) {
                throw std::runtime_error(nameTooLong(name));
            }
            indexes_.emplace(name, i);
        }
    }

    // The name's position in the sorted table.
    std::uint16_t indexOfName(std::string_view name) const {
        const auto found = indexes_.find(name);
        if (found == indexes_.end()) throw std::runtime_error(kKeyNotFound);
        if (found->second > kMaxNameIndex) throw std::runtime_error(kTableOverflow);
        return static_cast<std::uint16_t>(found->second);
    }

    // A node record being written: the header and child records are
    // reserved when it opens and filled in as each payload is appended
    // behind them, so every record is written once, in place.
    struct RecordBeingWritten {
        Child section;  // the node and the name it is written under
        Shape shape;
        Iterator next;
        Iterator end;
        unsigned depth;
        std::size_t recordStart;
        std::size_t payloadStart;
        std::size_t recordAt;  // the child record to fill next
    };

    // Appends the node record of `root` and of everything below it. A child
    // that is a nested section (one with children other than comments and
    // matrix rows) opens a frame of its own on an explicit stack, so no
    // nesting uses the thread's stack.
    void serializeTree(const View& root, std::string& out) {
        std::vector<RecordBeingWritten> frames;
        openRecord({kRootName, root}, Shape(kRootName, root), 0, out, frames);
        while (!frames.empty()) {
            RecordBeingWritten& frame = frames.back();
            if (!(frame.next != frame.end)) {
                closeRecord(frames, out);
                continue;
            }
            const Child child = *frame.next;
            ++frame.next;
            if (!frame.shape.isChildRecord(child)) continue;
            Shape shape(child.key, child.node);
            const std::size_t valueStart = out.size();
            if (shape.childRecords == 0) {
                const int type = appendLeafValue(child.key, child.node, shape, out);
                storeChildRecord(frame, child, type, valueStart, out);
                continue;
            }
            if (frame.depth >= kMaxNestingDepth) {
                throw std::runtime_error(nestedTooDeep(child.key));
            }
            openRecord(child, std::move(shape), frame.depth + 1, out, frames);
        }
    }

    // Reserves the node record of `section` and appends its own value.
    void openRecord(const Child& section, Shape shape, unsigned depth, std::string& out,
                    std::vector<RecordBeingWritten>& frames) {
        const std::size_t recordStart = out.size();
        out.append(kNodeHeaderSize + kChildRecordSize * shape.childRecords, '\0');
        const std::size_t payloadStart = out.size();
        const int ownType = appendLeafValue(section.key, section.node, shape, out);
        storeDescriptor(out, recordStart + kChildCountSize, ownType, payloadEnd(section.key, out, payloadStart));
        const auto children = section.node.children();
        frames.push_back({section, std::move(shape), children.begin(), children.end(), depth, recordStart,
                          payloadStart, recordStart + kNodeHeaderSize});
    }

    // Ends the record on top of the stack, once its children are written,
    // and enters it as a section in the record it belongs to.
    void closeRecord(std::vector<RecordBeingWritten>& frames, std::string& out) const {
        const RecordBeingWritten& frame = frames.back();
        if (frame.shape.childRecords > kMaxChildren) throw std::runtime_error(kTooManyChildren);
        storeUint16(out, frame.recordStart, frame.shape.childRecords);
        const Child section = frame.section;
        const std::size_t recordStart = frame.recordStart;
        frames.pop_back();
        if (!frames.empty()) storeChildRecord(frames.back(), section, TYPE_SECTION, recordStart, out);
    }

    // Fills the next child record of `frame` for `child`, whose payload was
    // appended from `valueStart` on.
    void storeChildRecord(RecordBeingWritten& frame, const Child& child, int type, std::size_t valueStart,
                          std::string& out) const {
        const std::string_view name = frame.section.key;
        if (name == kAttributesKey) requireAttributeText(child, type, std::string_view(out).substr(valueStart));
        storeUint16(out, frame.recordAt, indexOfName(child.key));
        storeDescriptor(out, frame.recordAt + 2, type, payloadEnd(name, out, frame.payloadStart));
        frame.recordAt += kChildRecordSize;
    }

    // Appends a value that is not a nested section and returns its section
    // type: a float matrix, or a marked or a plain value. A record's own
    // value is always one of these; its other children are child records.
    int appendLeafValue(std::string_view name, const View& node, const Shape& shape, std::string& out) {
        if (shape.rows) {
            appendMatrix(name, node, *shape.rows, out);
            return TYPE_FLOAT;
        }
        bool comesBack = true;
        const int type = appendMarkedValue(name, node.text(), firstComment(node), out, comesBack);
        if (!textComesBack(blankChangeOf(node), type, comesBack)) ++lostTexts_;
        return type;
    }

    BlankChange blankChangeOf(const View& node) const {
        if (blankChanges_.empty()) return BlankChange::kNone;
        const auto found = blankChanges_.find(node.node());
        return found == blankChanges_.end() ? BlankChange::kNone : found->second;
    }

    static std::optional<std::string_view> firstComment(const View& node) {
        const std::optional<View> comment = firstNamed(node, kCommentKey);
        if (!comment) return std::nullopt;
        return comment->text();
    }

    void appendMatrix(std::string_view name, const View& node, const Rows& rows, std::string& out) {
        if (!node.text().empty()) {
            throw std::runtime_error(matrixHasText(name));
        }
        for (std::size_t r = 0; r < rows.size(); ++r) appendRow(name, r, rows[r], out);
    }

    void appendRow(std::string_view name, std::size_t row, const View& node, std::string& out) {
        for (const Child child : node.children()) {
            if (child.key == kCommentKey) continue;
            throw std::runtime_error(rowHoldsElements(row, name));
        }
        bool comesBack = true;
        if (!appendRowPayload(node.text(), out, comesBack)) {
            throw std::runtime_error(rowNotNumbers(row, name));
        }
        lostTexts_ += comesBack ? 0 : 1;
    }

    // An attribute holds only text, so its value must come back from the
    // text alone, without a mark.
    static void requireAttributeText(const Child& attribute, int type, std::string_view payload) {
        if (const char* mark = markFor(type, attribute.node.text(), payload)) {
            throw std::runtime_error(attributeNeedsMark(attribute.key, mark));
        }
    }

    // Views of the document's keys, sorted, and each one's position.
    std::vector<std::string_view> stringTable_;
    std::unordered_map<std::string_view, std::size_t> indexes_;
    const BlankChanges& blankChanges_;
    std::size_t lostTexts_ = 0;
};

}  // namespace QVPack
