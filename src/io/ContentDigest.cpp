/*
 * Computes XXH3 digests of 128 bits, for a stream given in pieces or for bytes at once. Both ways
 * choose their functions through xxh3() and end in canonical(), so the same bytes give the same
 * digest however they are cut. Taking a digest leaves the state as it was, so more updates may
 * follow.
 */
#include "io/ContentDigest.hpp"

#include <cstring>

#include "kernels/VectorKernels.hpp"

#define XXH_INLINE_ALL
#ifdef QVXML_PORTABLE_ONLY
#define XXH_VECTOR XXH_SCALAR  // a build without vector code has none here either
#endif
#include "xxhash.h"

namespace QVPack {

#ifdef QVXML_VECTOR_X86
namespace avx2 {
XXH128_hash_t hash(const void* data, std::size_t size);
void update(XXH3_state_t* state, const void* data, std::size_t size);
XXH128_hash_t digest(const XXH3_state_t* state);
}  // namespace avx2
#endif

namespace {

// XXH3's functions for the vector kernel chosen: every build gives the
// same digests.
struct Xxh3 {
    XXH128_hash_t (*hash)(const void*, std::size_t);
    XXH_errorcode (*update)(XXH3_state_t*, const void*, std::size_t);
    XXH128_hash_t (*digest)(const XXH3_state_t*);
};

#ifdef QVXML_VECTOR_X86
// Supplies the error code that the table's pointer type requires, since avx2::update returns
// nothing.
XXH_errorcode updateAvx2(XXH3_state_t* state, const void* data, std::size_t size) {
    avx2::update(state, data, size);
    return XXH_OK;
}
#endif

const Xxh3& xxh3() {
    static const Xxh3 portable{XXH3_128bits, XXH3_128bits_update, XXH3_128bits_digest};
#ifdef QVXML_VECTOR_X86
    static const Xxh3 avx2{avx2::hash, updateAvx2, avx2::digest};
    if (vectorKernel() == VectorKernel::avx2) return avx2;
#endif
    return portable;
}

// The library's hash is two integers in the machine's byte order; the canonical form fixes the
// order, so digests compare equal between machines.
Digest canonical(XXH128_hash_t hash) {
    XXH128_canonical_t bytes;
    XXH128_canonicalFromHash(&bytes, hash);
    Digest digest;
    std::memcpy(digest.data(), bytes.digest, digest.size());
    return digest;
}

}  // namespace

// Defined here so that the header needs no xxhash.h.
struct ContentDigest::State {
    XXH3_state_t xxh3;
};

ContentDigest::ContentDigest() : state_(std::make_unique<State>()) { XXH3_128bits_reset(&state_->xxh3); }

ContentDigest::~ContentDigest() = default;

void ContentDigest::update(const char* data, std::size_t size) { xxh3().update(&state_->xxh3, data, size); }

Digest ContentDigest::digest() const { return canonical(xxh3().digest(&state_->xxh3)); }

Digest digestOf(std::string_view bytes) { return canonical(xxh3().hash(bytes.data(), bytes.size())); }

}  // namespace QVPack
