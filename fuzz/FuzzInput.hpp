// Turns a fuzz input into the text a target converts. Inputs that start
// with the byte FF describe a large text compactly, so that the fuzzer
// reaches documents far beyond its input length (deep nesting, long runs):
//   FF, a 16-bit little-endian count, then prefix 01 fragment 01 suffix
// stands for the prefix, the fragment repeated count times, and the suffix.
// Any other input is the text itself.
//
// The expanded text stops growing at 256 KiB, enough for 80,000 levels of
// elements; QVXML_FUZZ_EXPANDED_MAX (bytes) moves that bound at run time:
// down for long runs that should spend their executions on small
// documents, up for runs about sizes of several megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace QVPackFuzz {

inline std::size_t maxExpandedSize() {
    static const std::size_t bound = [] {
        const char* const setting = std::getenv("QVXML_FUZZ_EXPANDED_MAX");
        return setting != nullptr ? std::strtoull(setting, nullptr, 10) : std::size_t{256u << 10};
    }();
    return bound;
}

inline std::string fuzzText(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (size < 3 || data[0] != 0xFF) return std::string(input);
    const std::size_t count = data[1] | std::size_t{data[2]} << 8;
    const std::string_view rest = input.substr(3);
    const std::size_t first = rest.find('\x01');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('\x01', first + 1);
    if (second == std::string_view::npos) return std::string(input);
    const std::string_view fragment = rest.substr(first + 1, second - first - 1);
    std::string text(rest.substr(0, first));
    for (std::size_t i = 0; i < count && text.size() + fragment.size() <= maxExpandedSize(); ++i) text += fragment;
    text += rest.substr(second + 1);
    return text;
}

}  // namespace QVPackFuzz
