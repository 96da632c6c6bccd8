// The fast engine's kernels for any processor of the target: the same source as the AVX2
// kernels, compiled for the baseline instruction set.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fast_plan.h"

namespace {
#include "fast_kernels.inc"
const FastKernels kKernels = {"portable", Forward, Backward};
}  // namespace

const FastKernels *FastKernelsPortable(void) { return &kKernels; }
