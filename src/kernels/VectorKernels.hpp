// The one choice of vector kernels: which instruction set every kernel
// runs with (Base64Blocks, FloatBlocks, the plain-text check and the XML
// scans of both directions). Each of them keeps a table indexed by
// VectorKernel, its portable code included; the conversions take the
// kernel chosen here, the newest this processor runs unless one is forced.
#pragma once

#include <atomic>
#include <string>

#if !defined(QVXML_PORTABLE_ONLY) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Each kernel function names its own target, so that the rest of the
// build keeps its flags. A build with QVXML_PORTABLE_ONLY has the
// portable code alone.
#define QVXML_VECTOR_X86 1
#define QVXML_SSE2 __attribute__((target("sse2")))
#define QVXML_SSE41 __attribute__((target("sse4.1")))
#define QVXML_AVX2 __attribute__((target("avx2")))
#endif

namespace QVPack {

// In the order processors gained them: one that runs a kernel runs those
// before it too. The portable code alone is the reference of the others.
enum class VectorKernel { portable, sse2, sse41, avx2 };
constexpr int kVectorKernels = static_cast<int>(VectorKernel::avx2) + 1;

// "portable", "sse2", "sse4.1", "avx2".
const char* vectorKernelName(VectorKernel kernel);

// The newest kernel this build has and this processor runs, found once.
VectorKernel fastestVectorKernel();

inline bool runsVectorKernel(VectorKernel kernel) { return kernel <= fastestVectorKernel(); }

// Sets the kernel that the conversions use from now on.
void chooseVectorKernel(VectorKernel kernel);

namespace VectorKernelChoice {
// Read by every kernel's caller, written by each call of the module:
// every thread chooses alike, from the one environment. Below zero until
// the first read or choice, which sets it; set at compile time, so that
// it is there before any other static object is made.
inline std::atomic<int> chosen{-1};
VectorKernel firstRead();
}  // namespace VectorKernelChoice

// The kernel the conversions use: the fastest, or the one last chosen.
// Read inline, as the conversions read it for each value.
inline VectorKernel vectorKernel() {
    const int chosen = VectorKernelChoice::chosen.load(std::memory_order_relaxed);
    return chosen >= 0 ? static_cast<VectorKernel>(chosen) : VectorKernelChoice::firstRead();
}

// The kernel that `name` (QVXML_KERNELS) forces, the fastest for none or
// an empty one; throws std::runtime_error for a name that is not a
// kernel's or one this build and processor do not run.
VectorKernel vectorKernelNamed(const char* name);

}  // namespace QVPack
