// The digest of a stream of bytes: XXH3's 128 bits, in its canonical
// (big-endian) form, which the command's record of synced files compares
// with the digests it takes of files itself.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace QVPack {

using Digest = std::array<unsigned char, 16>;

class ContentDigest {
public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    void update(const char* data, std::size_t size);
    // The digest of every byte given so far.
    Digest digest() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `bytes` at once.
Digest digestOf(std::string_view bytes);

}  // namespace QVPack
