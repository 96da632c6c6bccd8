// The fast engine's compiled plan and chunk layout as plain arrays: what its vector kernels
// read. Shared by fast.cpp, which builds them, and the kernel sources, which are compiled
// once per instruction set (fast_avx2.cpp, fast_portable.cpp).
#ifndef VELK_FAST_PLAN_H
#define VELK_FAST_PLAN_H

#include <atomic>
#include <cstdint>

// Lanes of a unit group: one vector register of floats holds one input's weights for the
// group's units. The same width for every kernel, so every kernel runs the same plan.
constexpr int kFastLanes = 8;

// Channel of an input row: a label component, a unit of the same node, or (1..MaxCh) a
// unit of a child.
constexpr int kFastLabel = -1;
constexpr int kFastOwn = 0;

struct FastPlanView {
  int stride;        // floats per state and error row
  int labelStride;   // floats per label row
  int maxCh;         // child slots per node
  int nGroups;
  int nInner;        // groups 0 .. nInner-1 hold the units that other units read
  // Per group g: its slots firstSlot[g] .. +lanes[g] in every row; its input rows, in
  // segments of one channel each (segBegin[g] .. segBegin[g+1]); its error blocks
  // (backBegin[g] .. backBegin[g+1]).
  const int *firstSlot;
  const int *lanes;
  const int *segBegin;
  const int *segChannel;   // per segment
  const int *segRowBegin;  // per segment: rows segRowBegin .. segRowEnd-1
  const int *segRowEnd;
  const int *rowOff;       // per input row: slot (or label component) in the source row
  const float *weight;     // per input row: kFastLanes weights, one per unit of the group
  const int *segRun;       // per segment: its row count when row k reads slot rowOff[first]+k
                           // (the kernels unroll such runs), else 0
  // Per group, kFastLanes floats each: the bias; the bias plus every child input's
  // contribution from the initial state (what a node without children starts from); the
  // activation y = lin ? a : mul * tanh(scale * a) + add; the derivative A + y (B + C y).
  const float *bias;
  const float *leafBias;
  const float *actScale, *actMul, *actAdd;
  const int32_t *linMask;   // all bits set for a linear lane
  const int32_t *laneMask;  // all bits set for a lane that holds a unit
  const float *derivA, *derivB, *derivC;
  const int *anyNonlinear;  // per group: 1 when some lane needs tanh
  // Error blocks: the errors a group sends to one source group of one channel, as
  // kFastLanes x kFastLanes weights: row u = unit u of the group, column = source lane.
  const int *backBegin;     // per group, nGroups+1 entries
  const int *backChannel;
  const int *backSlot;      // first slot of the source group
  const int *backLanes;     // lanes of the source group
  const float *backWeight;
  const float *x0;          // the initial state in slot order (stride floats)
  int nGrad;                // floats of a gradient accumulator: input rows, then biases
  int biasGradBase;         // offset of the groups' bias gradients in it
};

// One chunk, its rows numbered from 0: row 0 holds the initial state, its nodes follow.
struct FastChunkView {
  float *X;                 // state rows
  float *Y;                 // error rows
  const float *L;           // label rows
  const int32_t *child;     // maxCh child rows per row; an empty slot names row 0
  const int *levelStart;    // rows of height h: levelStart[h] .. levelStart[h+1]-1
  int nLevels;
  const int32_t *supRow;    // rows with targets, their targets (nOut floats each)
  const float *supT;
  int nSup;
  bool errorsGiven;         // supT holds the output errors to inject, not targets
  bool outputsAtTargetsOnly;  // the groups from nInner on run at the target rows alone
  int nOut;
  const int *outSlot;       // slot of each network output
};

struct FastKernels {
  const char *name;
  void (*forward)(const FastPlanView &plan, const FastChunkView &chunk);
  // Clears the chunk's error rows, injects the output errors (output minus target, or the
  // errors given), runs the backward pass and adds the chunk's gradient into grad (nGrad
  // floats, plan layout); returns the summed squared output error injected.
  double (*backward)(const FastPlanView &plan, const FastChunkView &chunk, float *grad);
};

// On, the kernels take only their general paths, none of those specialised for common
// shapes (unrolled runs, skipped empty slots): the tests check that both give the same bits.
inline std::atomic<bool> gFastGeneralKernels{false};

// The kernels of each instruction set; the AVX2 table is null in a build without it.
const FastKernels *FastKernelsAvx2(void);
const FastKernels *FastKernelsPortable(void);

#endif
