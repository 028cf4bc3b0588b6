// Conversions whose output goes to memory rather than to a file: the
// output is first measured, so that it can be written once, straight
// into memory of its exact size that the caller provides (a Python bytes
// object, say), with no copy of it held anywhere else.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

#include "io/Sources.hpp"

namespace QVPack {

// A stream buffer that only counts what is written to it.
class CountingBuffer : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++count_;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize size) override {
        count_ += static_cast<std::size_t>(size);
        return size;
    }

private:
    std::size_t count_ = 0;
};

// A stream buffer over memory of a fixed size, which refuses to go past it.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer(char* data, std::size_t size) { setp(data, data + size); }
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
};

// Unpacks bytes held by the caller (not copied) with the reader `Reader`
// of either engine; the reader refuses a file as it does when it unpacks
// to a file, and the XML text is measured as it is checked.
template <class Reader>
class UnpackInMemory {
public:
    explicit UnpackInMemory(std::string_view packed) : reader_(PackedBytes{packed}) {
        CountingBuffer counter;
        std::ostream out(&counter);
        reader_.write(out);
        size_ = counter.count();
    }

    std::size_t size() const { return size_; }
    // Writes the XML text into `data`, which has room for size() bytes.
    void fill(char* data) const {
        FixedBuffer buffer(data, size_);
        std::ostream out(&buffer);
        reader_.write(out);
        if (!out || buffer.written() != size_) throw std::logic_error("the XML text changed its size");
    }

private:
    Reader reader_;
    std::size_t size_ = 0;
};

// Copies a packed image into `data` and lets the image go.
inline void fillImage(std::string& image, char* data) {
    if (!image.empty()) std::memcpy(data, image.data(), image.size());
    std::string().swap(image);
}

}  // namespace QVPack
