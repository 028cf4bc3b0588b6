// Text written in place and reused from value to value: room is made
// without being filled, so writing a number costs only its characters.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace QVPack {

class TextBuffer {
public:
    void clear() { size_ = 0; }
    // Where `size` more bytes may be written, at the end of the text.
    char* room(std::size_t size) {
        if (size_ + size > capacity_) grow(size_ + size);
        return data_.get() + size_;
    }
    // Ends the text at `end`, which lies in the room last made.
    void end(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    void grow(std::size_t needed) {
        std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
        while (capacity < needed) capacity *= 2;
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace QVPack
