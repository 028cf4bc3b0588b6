// XXH3 built for AVX2, which ContentDigest runs where the processor has it:
// the same digests as the default build, in about a third of the time.
// This file is compiled with -mavx2, so it includes nothing but xxHash's
// C header, whose functions it inlines: no code that the rest of the
// module shares can come from here.
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include "xxhash.h"

namespace QVPack::avx2 {

XXH128_hash_t hash(const void* data, size_t size) { return XXH3_128bits(data, size); }

void update(XXH3_state_t* state, const void* data, size_t size) { XXH3_128bits_update(state, data, size); }

XXH128_hash_t digest(const XXH3_state_t* state) { return XXH3_128bits_digest(state); }

}  // namespace QVPack::avx2
