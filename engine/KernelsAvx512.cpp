// AVX-512 build of the hot loops (F, DQ, VL, with AVX2 and FMA); only called when the
// processor has them.
#define PELMOR_KERNEL_NS avx512
#include "Kernels.inl"
