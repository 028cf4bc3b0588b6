// The text of an XML file to pack. A regular file is mapped into memory,
// so that it is neither copied nor filled with zeros before it is read;
// any other source (a pipe, a device, an empty file, one that cannot be
// mapped, or one whose size fills its last page, so that no zero byte
// follows it) is read into a string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "format/Inputs.hpp"

namespace QVPack {

class XmlSource {
public:
    // Maps or reads the file at `path`; throws "XML parsing error" when it
    // cannot be opened or read.
    explicit XmlSource(const std::string& path);
    explicit XmlSource(XmlText xml);
    XmlSource(const XmlSource&) = delete;
    XmlSource& operator=(const XmlSource&) = delete;
    ~XmlSource();

    // The text; a zero byte follows its end.
    std::string_view view() const { return mapped_ ? std::string_view(mapped_, mappedSize_) : std::string_view(text_); }
    // The text in a string of its own, which the source no longer holds.
    std::string take();
    // Lets the text go.
    void release();

private:
    bool map(const std::string& path);

    std::string text_;
    const char* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
};

}  // namespace QVPack
