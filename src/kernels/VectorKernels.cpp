/*
 * Settles which instruction set the kernels run with. The processor is probed once, and the
 * current choice sits in one atomic, filled by an explicit choice or else by the first read. A
 * name is checked against the probe before it becomes a kernel.
 */
#include "kernels/VectorKernels.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace QVPack {

namespace {

// Indexed by VectorKernel's values, so both must keep the same order.
constexpr const char* kNames[kVectorKernels] = {"portable", "sse2", "sse4.1", "avx2"};

VectorKernel detectVectorKernel() {
#ifdef QVXML_VECTOR_X86
    __builtin_cpu_init();
    // Newest first, since the first match wins and an avx2 processor reports sse2 too.
    if (__builtin_cpu_supports("avx2")) return VectorKernel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return VectorKernel::sse41;
    if (__builtin_cpu_supports("sse2")) return VectorKernel::sse2;
#endif
    return VectorKernel::portable;
}

}  // namespace

const char* vectorKernelName(VectorKernel kernel) { return kNames[static_cast<int>(kernel)]; }

VectorKernel fastestVectorKernel() {
    static const VectorKernel kernel = detectVectorKernel();
    return kernel;
}

// A choice made meanwhile stands: the fastest is only the default.
VectorKernel VectorKernelChoice::firstRead() {
    int unset = -1;
    chosen.compare_exchange_strong(unset, static_cast<int>(fastestVectorKernel()), std::memory_order_relaxed);
    // Loaded again because a failed exchange means another thread's kernel is already stored.
    return static_cast<VectorKernel>(chosen.load(std::memory_order_relaxed));
}

void chooseVectorKernel(VectorKernel kernel) {
    // Relaxed order suffices, as the number guards no other data.
    VectorKernelChoice::chosen.store(static_cast<int>(kernel), std::memory_order_relaxed);
}

VectorKernel vectorKernelNamed(const char* name) {
    if (name == nullptr || *name == '\0') return fastestVectorKernel();
    for (int i = 0; i < kVectorKernels; ++i) {
        if (std::strcmp(name, kNames[i]) != 0) continue;
        const auto kernel = static_cast<VectorKernel>(i);
        // Where sse4.1 (2) is the fastest, "avx2" gives 3 and is refused, not lowered.
        if (runsVectorKernel(kernel)) return kernel;
        throw std::runtime_error("QVXML_KERNELS is '" + std::string(name) + "', but this build runs at most " +
                                 vectorKernelName(fastestVectorKernel()) + " here");
    }
    throw std::runtime_error("QVXML_KERNELS is '" + std::string(name) +
                             "'; it may be portable, sse2, sse4.1 or avx2");
}

}  // namespace QVPack
