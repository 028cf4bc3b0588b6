// Writes the XML text of a decoded packed file directly, byte for byte as
// the XML library's writer writes the tree that TreeSink would build: the
// streaming engine's sink. CheckSink decodes without writing, so that a
// file is known to be good before its destination is opened.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "format/Base64.hpp"
#include "format/TreeKeys.hpp"
#include "kernels/VectorKernels.hpp"
#include "packed/PackedDecoder.hpp"

namespace QVPack {

// Takes every check of the decoder and keeps nothing.
struct CheckSink {
    struct Element {};
    static constexpr LeafTexts kLeafTexts = LeafTexts::None;

    Element root() { return {}; }
    Element child(Element, std::uint16_t, std::string_view) { return {}; }
    void value(Element, const LeafValue&) {}
    void attributes(Element) {}
    void attribute(Element, std::string_view, std::string_view) {}
    void startChildren(Element, bool) {}
    void close(Element) {}
    void leaf(Element, std::uint16_t, std::string_view, const LeafValue&) {}
};

// Copies `size` bytes and returns the end of the copy. Names, tags and most
// texts are short: up to 32 bytes are moved in two overlapping pieces,
// without a call to the library.
inline char* copyBytes(char* out, const char* in, std::size_t size) {
    const auto move = [&](auto piece) {
        decltype(piece) first;
        decltype(piece) last;
        std::memcpy(&first, in, sizeof piece);
        std::memcpy(&last, in + size - sizeof piece, sizeof piece);
        std::memcpy(out, &first, sizeof piece);
        std::memcpy(out + size - sizeof piece, &last, sizeof piece);
    };
    struct Sixteen {
        std::uint64_t low, high;
    };
    if (size > 32) {
        std::memcpy(out, in, size);
    } else if (size >= 16) {
        move(Sixteen{});
    } else if (size >= 8) {
        move(std::uint64_t{});
    } else if (size >= 4) {
        move(std::uint32_t{});
    } else if (size > 0) {
        out[0] = in[0];
        out[size / 2] = in[size / 2];
        out[size - 1] = in[size - 1];
    }
    return out + size;
}

// Room past what the writers below write that they may overwrite.
constexpr std::size_t kCopySlack = 32;

// Writes `count` tabs; the indentation of most elements is one store.
inline char* writeTabs(char* out, std::size_t count) {
    constexpr std::size_t kRun = 32;
    static constexpr char kTabs[kRun + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    if (count <= kCopySlack) {
        std::memcpy(out, kTabs, kCopySlack);
        return out + count;
    }
    for (; count > kRun; count -= kRun) out = copyBytes(out, kTabs, kRun);
    return copyBytes(out, kTabs, count);
}

// Copies `size` bytes from a source with kCopySlack readable bytes past
// them: a short piece is one copy of fixed size.
inline char* copyPadded(char* out, const char* in, std::size_t size) {
    if (size <= kCopySlack) {
        std::memcpy(out, in, kCopySlack);
    } else {
        std::memcpy(out, in, size);
    }
    return out + size;
}

// The start and end tags of element names, "<name>" and "</name>\n",
// rendered once for each name of the string table and kept side by side.
class TagCache {
public:
    // Where a name's tags are kept: the start tag, then the end tag.
    struct Slot {
        std::uint32_t offset = 0;
        std::uint16_t startSize = 0;  // 0 until the tags are rendered
        std::uint16_t endSize = 0;
    };
    struct Tags {
        const char* start;  // with kCopySlack readable bytes past every tag
        std::size_t startSize;
        const char* end;
        std::size_t endSize;
    };

    // For a string table of which `names`, of `nameBytes` bytes in all,
    // can be referred to: room for all their tags is taken at once, so
    // that the tags never move (and are never held twice while they do).
    TagCache(std::size_t names, std::size_t nameBytes) : slots_(names) {
        bytes_.reserve(2 * nameBytes + kTagBytes * names + kOtherTags + kCopySlack);
        bytes_.resize(kCopySlack, '\0');
    }

    // Whether every name rendered is an XML Name, as other XML tools take.
    bool namesAreXml() const { return namesAreXml_; }

    // The slot of the name at `index` (below `names`) of the string table.
    Slot slot(std::uint16_t index, std::string_view name) {
        Slot& slot = slots_[index];
        if (slot.startSize == 0) slot = render(name);
        return slot;
    }
    // A slot for a name outside the string table, such as the root's.
    Slot render(std::string_view name);
    // Valid until the next name is rendered.
    Tags tags(Slot slot) const {
        const char* start = bytes_.data() + slot.offset;
        return {start, slot.startSize, start + slot.startSize, slot.endSize};
    }

private:
    // A name's tags beside its two copies: "<", "></" and ">\n".
    static constexpr std::size_t kTagBytes = 6;
    // The tags of the names rendered that are not in the table, each of
    // four letters: the root's and the rows'.
    static constexpr std::size_t kOtherTags = 5 * (2 * 4 + kTagBytes);
    std::vector<Slot> slots_;
    std::vector<char> bytes_;  // every slot's tags, then kCopySlack zeros
    bool namesAreXml_ = true;
};

// Text gathered in a buffer and written to a stream a buffer at a time.
// The buffer is sized for the text expected, up to a mebibyte, so that a
// small file does not pay for a large buffer.
class TextOutput {
public:
    TextOutput(std::ostream& out, std::size_t expected)
        : out_(out), size_(std::min(kMaxSize, std::max(kMinSize, expected))), buffer_(new char[size_]),
          end_(buffer_.get()) {}
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    void append(std::string_view text) {
        if (text.size() > room()) return appendLarge(text);
        end_ = copyBytes(end_, text.data(), text.size());
    }
    // Room for `size` bytes, to be written and then ended with commit();
    // nullptr only when `size` is more than kMinSize.
    char* reserve(std::size_t size) {
        if (size > room()) flush();
        if (size > room()) return nullptr;
        return end_;
    }
    void commit(char* end) { end_ = end; }
    void append(std::size_t count, char c) {
        if (count > room()) flush();
        if (count > room()) return append(std::string(count, c));
        std::memset(end_, c, count);
        end_ += count;
    }
    void appendTabs(std::size_t count) {
        if (count + kCopySlack > room()) return append(count, '\t');
        end_ = writeTabs(end_, count);
    }
    void flush();

    // The smallest buffer: reserve() always gives room of this size.
    static constexpr std::size_t kMinSize = 4 << 10;

private:
    static constexpr std::size_t kMaxSize = 1 << 20;
    std::size_t room() const { return static_cast<std::size_t>(buffer_.get() + size_ - end_); }
    void appendLarge(std::string_view text);

    std::ostream& out_;
    std::size_t size_;
    std::unique_ptr<char[]> buffer_;
    char* end_;
};

class XmlTextSink {
public:
    struct Element {
        std::size_t level;
    };
    static constexpr LeafTexts kLeafTexts = LeafTexts::Payloads;

    // Writes the declaration; the caller flushes `out` when decoding ends.
    // Child records refer to the first `usableNames` names of the table.
    // `usableNames` names of `nameBytes` bytes in all can be referred to.
    // With `watchNotes`, it watches what it writes for what unpacking notes
    // (see mayHaveNotes).
    XmlTextSink(TextOutput& out, std::size_t usableNames, std::size_t nameBytes, bool watchNotes = false);

    Element root();
    Element child(Element parent, std::uint16_t nameIndex, std::string_view name);
    // A value without children of its own, in one piece where it can be,
    // as the general path would write it.
    void leaf(Element parent, std::uint16_t nameIndex, std::string_view name, const LeafPayload& payload) {
        writeLeaf(parent.level + 1, tags_.slot(nameIndex, name), payload);
    }
    void value(Element element, const LeafValue& value, const LeafPayload& payload);
    void attributes(Element element);
    void attribute(Element element, std::string_view name, std::string_view text);
    void startChildren(Element element, bool childElements);
    void close(Element element);

    // False when the file written, watched, has none of what unpacking
    // notes (see unpackNotes): each string was plain text, each name an XML
    // Name, and there was no encrypted section, no attribute and no section
    // without children. True says only that it may have some.
    bool mayHaveNotes() const { return !watchNotes_ || mayHaveNotes_ || !tags_.namesAreXml(); }

private:
    // An element from its name to its end tag.
    struct Open {
        TagCache::Slot name;
        TextForm value;
        std::string_view matrix;
        bool tagStarted = false;  // its start tag is written up to the attributes decoded
        bool hasElements = false;
        bool selfClosed = false;
    };

    // A string's form is its text as classified for writing, which tells
    // whether it is plain: the watch adds nothing to that look.
    void watch(int type, const TextForm& form) {
        mayHaveNotes_ |= type == TYPE_STRING ? !form.plainString : type == TYPE_ENCRYPTED_BLOB;
    }
    Element open(std::size_t level, TagCache::Slot name);
    void value(Element element, const LeafValue& value);
    void writeBeforeChildren(Element element, bool childElements);
    void startTag(std::size_t level, TagCache::Slot name);
    void writeChildrenOfValue(const Open& element, std::size_t level);
    void indent(std::size_t level) { out_.appendTabs(level); }
    void escaped(std::string_view text);
    void text(const TextForm& value);
    void writeLeaf(std::size_t level, TagCache::Slot name, const LeafPayload& payload);
    bool writeTextLeaf(std::size_t level, TagCache::Slot name, const TextForm& value);
    // The most that the text of a leaf's value takes when written in place.
    static std::size_t leafTextRoom(const LeafPayload& payload) {
        const std::size_t size = payload.bytes.size();
        switch (payload.type) {
            case TYPE_STRING:
                return size;
            case TYPE_FLOAT:
                return floatListTextRoom(size);
            case TYPE_BLOB:
                return base64Size(size);
            default:  // a boolean's "true" or "false" takes less than an integer's text
                return kIntegerTextRoom;
        }
    }
    void writeNumberLeaf(std::size_t level, TagCache::Slot name, const NumberPayload& number);
    void writeLongFloatList(std::size_t level, const TagCache::Tags& tags, std::string_view payload);
    void writeElement(std::size_t level, TagCache::Slot name, const LeafValue& value);

    TextOutput& out_;
    TagCache tags_;
    TagCache::Slot rootTags_;
    std::array<TagCache::Slot, kRowNames.size()> rowTags_;
    std::vector<Open> open_;  // by level, reused from element to element
    TextBuffer valueText_;   // the text of a value not written in place
    // Whether texts are escaped with the vector scan, chosen once.
    const bool vectorScan_ = vectorKernel() >= VectorKernel::sse2;
    const bool watchNotes_;
    bool mayHaveNotes_ = false;
};

}  // namespace QVPack
