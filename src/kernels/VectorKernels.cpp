#include "kernels/VectorKernels.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace QVPack {

namespace {

constexpr const char* kNames[kVectorKernels] = {"portable", "sse2", "sse4.1", "avx2"};

VectorKernel detectVectorKernel() {
#ifdef QVXML_VECTOR_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return VectorKernel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return VectorKernel::sse41;
    if (__builtin_cpu_supports("sse2")) return VectorKernel::sse2;
#endif
    return VectorKernel::portable;
}

// Read by every kernel's caller, written by each call of the module:
// every thread chooses alike, from the one environment.
std::atomic<VectorKernel>& chosen() {
    static std::atomic<VectorKernel> kernel{fastestVectorKernel()};
    return kernel;
}

}  // namespace

const char* vectorKernelName(VectorKernel kernel) { return kNames[static_cast<int>(kernel)]; }

VectorKernel fastestVectorKernel() {
    static const VectorKernel kernel = detectVectorKernel();
    return kernel;
}

VectorKernel vectorKernel() { return chosen().load(std::memory_order_relaxed); }

void chooseVectorKernel(VectorKernel kernel) { chosen().store(kernel, std::memory_order_relaxed); }

VectorKernel vectorKernelNamed(const char* name) {
    if (name == nullptr || *name == '\0') return fastestVectorKernel();
    for (int i = 0; i < kVectorKernels; ++i) {
        if (std::strcmp(name, kNames[i]) != 0) continue;
        const auto kernel = static_cast<VectorKernel>(i);
        if (runsVectorKernel(kernel)) return kernel;
        throw std::runtime_error("QVXML_KERNELS is '" + std::string(name) + "', but this build runs at most " +
                                 vectorKernelName(fastestVectorKernel()) + " here");
    }
    throw std::runtime_error("QVXML_KERNELS is '" + std::string(name) +
                             "'; it may be portable, sse2, sse4.1 or avx2");
}

}  // namespace QVPack
