#include "kernels/VectorKernels.hpp"

namespace QVPack {

namespace {

VectorKernel detectVectorKernel() {
#ifdef QVPACK_VECTOR_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return VectorKernel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return VectorKernel::sse41;
#endif
    return VectorKernel::portable;
}

}  // namespace

VectorKernel fastestVectorKernel() {
    static const VectorKernel kernel = detectVectorKernel();
    return kernel;
}

}  // namespace QVPack
