// The fast engine's kernels for processors with AVX2 and FMA; this file alone is compiled
// with those instructions, and the engine calls it only after checking the processor.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "fast_plan.h"

#if defined(__AVX2__) && defined(__FMA__)
namespace {
#include "fast_kernels.inc"
const FastKernels kKernels = {"avx2", Forward, Backward};
}  // namespace

const FastKernels *FastKernelsAvx2(void) { return &kKernels; }
#else
const FastKernels *FastKernelsAvx2(void) { return nullptr; }
#endif
