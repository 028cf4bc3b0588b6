// A packed image with some of its values' payloads replaced by others of
// any length: each node record from such a value up to the root is
// written anew, with the end offsets that the new lengths give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QVPack {

struct PayloadSwap {
    std::size_t at;          // where the payload replaced starts in the image
    std::size_t size;        // and how long it is (never 0)
    int type;                // the section type of the payload that replaces it
    std::string_view bytes;  // the payload that replaces it
};

// `image` must be one the packed decoder reads, and `swaps` in the order
// of their payloads in it. Throws the packer's message for a section
// whose values then take more room than its end offsets can address.
std::string swapPayloads(std::string_view image, const std::vector<PayloadSwap>& swaps);

}  // namespace QVPack
