// The instruction sets that the codecs' vector kernels (Base64Blocks,
// FloatBlocks) may use, and the newest of them this processor runs.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Each kernel function names its own target, so that the rest of the
// build keeps its flags.
#define QVPACK_VECTOR_X86 1
#define QVPACK_SSE41 __attribute__((target("sse4.1")))
#define QVPACK_AVX2 __attribute__((target("avx2")))
#endif

namespace QVPack {

// In the order processors gained them: one that runs a kernel runs those
// before it too. The portable code alone is the reference of the others.
enum class VectorKernel { portable, sse41, avx2 };

// The newest kernel this processor runs, found once; the portable code
// where no vector kernel is built.
VectorKernel fastestVectorKernel();

inline bool runsVectorKernel(VectorKernel kernel) { return kernel <= fastestVectorKernel(); }

}  // namespace QVPack
