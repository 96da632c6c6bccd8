// The fast engine: compiles a linked network into a plan of unit groups and a graph set
// into flat height-ordered chunks, runs the vector kernels over the chunks on a small
// pool of threads, and adds the chunks' gradients into the network's G in chunk order.
// The graph set is a list of graph records or what a FastGraphSink kept of the graphs the
// reader streamed into it; one layout serves both.
#include "fast.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compute.h"
#include "fast_impl.h"
#include "fast_plan.h"
#include "neurons.h"

namespace {

constexpr int L = kFastLanes;

// ---- Plan --------------------------------------------------------------------------------

// The stage of each unit: 0 without same-node inputs, else one more than the latest stage
// it reads. Units of one stage only read earlier stages, so each stage is one step.
std::vector<int> Stages(const NETWORK *net) {
  std::vector<int> stage((size_t)net->nNeurons, 0);
  for (int u = 0; u < net->nNeurons; u++) {
    const NEURON &n = net->Neuron[u];
    for (int i = n.XInBase; i < n.XInBase + n.nXIn; i++)
      if (net->channel[i] == 0) stage[u] = std::max(stage[u], stage[net->sender[i]] + 1);
  }
  return stage;
}

// Order of the channels in a group's input rows: labels, the node itself, then children.
int ChannelRank(int ch) { return ch == kFastLabel ? 0 : ch + 1; }

void BuildPlan(const NETWORK *net, FastPlan *p) {
  const int nU = net->nNeurons;
  p->maxCh = net->MaxCh;
  p->labelStride = net->MaxInput + 1;
  p->stride = nU;
  std::vector<int> stage = Stages(net);
  int maxStage = 0;
  for (int s : stage) maxStage = std::max(maxStage, s);

  // Groups: the units of one stage in table order, kFastLanes at a time; slots follow the
  // groups, so a row holds every unit once. The units that no unit reads (outputs, as a
  // rule) come last, in groups of their own, stage by stage: nothing waits for them, so a
  // cost-only engine computes them at the nodes with targets alone.
  std::vector<bool> read((size_t)nU, false);
  for (int u = 0; u < nU; u++) {
    const NEURON &n = net->Neuron[u];
    for (int i = n.XInBase; i < n.XInBase + n.nXIn; i++) read[(size_t)net->sender[i]] = true;
  }
  std::vector<int> groupUnits;  // unit per group lane, -1 for an empty lane
  p->slotOfUnit.assign((size_t)nU, 0);
  int slot = 0;
  for (int s = 0; s <= 2 * maxStage + 1; s++) {
    if (s == maxStage + 1) p->nInner = (int)p->firstSlot.size();
    const bool inner = s <= maxStage;
    std::vector<int> units;
    for (int u = 0; u < nU; u++)
      if (stage[u] == (inner ? s : s - maxStage - 1) && read[(size_t)u] == inner) units.push_back(u);
    for (size_t k = 0; k < units.size(); k += L) {
      p->firstSlot.push_back(slot);
      int lanes = (int)std::min<size_t>(L, units.size() - k);
      p->lanes.push_back(lanes);
      for (int l = 0; l < L; l++) {
        int u = l < lanes ? units[k + l] : -1;
        groupUnits.push_back(u);
        if (u >= 0) p->slotOfUnit[u] = slot + l;
      }
      slot += lanes;
    }
  }
  p->nGroups = (int)p->firstSlot.size();
  std::vector<int> groupOfSlot((size_t)nU);
  for (int g = 0; g < p->nGroups; g++)
    for (int l = 0; l < p->lanes[g]; l++) groupOfSlot[p->firstSlot[g] + l] = g;

  // Input rows of each group: one per (channel, source) that some unit reads; a unit that
  // reads the same source twice gets a second row, so every entry has a place of its own.
  struct Row {
    int ch, off;
    int entry[L];
  };
  p->segBegin.push_back(0);
  p->backBegin.push_back(0);
  for (int g = 0; g < p->nGroups; g++) {
    std::vector<Row> rows;
    for (int l = 0; l < p->lanes[g]; l++) {
      const NEURON &n = net->Neuron[groupUnits[(size_t)g * L + l]];
      auto place = [&](int ch, int off, int entry) {
        for (Row &r : rows)
          if (r.ch == ch && r.off == off && r.entry[l] < 0) {
            r.entry[l] = entry;
            return;
          }
        Row r{ch, off, {}};
        for (int &e : r.entry) e = -1;
        r.entry[l] = entry;
        rows.push_back(r);
      };
      for (int i = n.XInBase; i < n.XInBase + n.nXIn; i++)
        place(net->channel[i], p->slotOfUnit[net->sender[i]], i);
      for (int i = n.LInBase; i < n.LInBase + n.nLIn; i++) place(kFastLabel, net->sender[i], i);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
      return ChannelRank(a.ch) != ChannelRank(b.ch) ? ChannelRank(a.ch) < ChannelRank(b.ch) : a.off < b.off;
    });
    std::vector<int> blockOf;  // error block per (channel, source group), by search
    std::vector<std::pair<int, int>> blockKeys;
    for (size_t k = 0; k < rows.size(); k++) {
      const Row &r = rows[k];
      int rowIndex = p->nRows++;
      if (k == 0 || rows[k - 1].ch != r.ch) {
        if (k > 0) p->segRowEnd.push_back(rowIndex);
        p->segChannel.push_back(r.ch);
        p->segRowBegin.push_back(rowIndex);
      }
      p->rowOff.push_back(r.off);
      int block = -1, srcGroup = r.ch >= 0 ? groupOfSlot[r.off] : -1;
      if (r.ch >= 0) {
        for (size_t b = 0; b < blockKeys.size(); b++)
          if (blockKeys[b] == std::make_pair(r.ch, srcGroup)) block = p->backBegin[g] + (int)b;
        if (block < 0) {
          block = p->backBegin[g] + (int)blockKeys.size();
          blockKeys.emplace_back(r.ch, srcGroup);
          p->backChannel.push_back(r.ch);
          p->backSlot.push_back(p->firstSlot[srcGroup]);
          p->backLanes.push_back(p->lanes[srcGroup]);
        }
      }
      for (int l = 0; l < L; l++) {
        p->weightEntry.push_back(r.entry[l]);
        p->backIndex.push_back(block < 0 || r.entry[l] < 0
                                   ? -1
                                   : (block * L + l) * L + (r.off - p->firstSlot[srcGroup]));
      }
    }
    if (!rows.empty()) p->segRowEnd.push_back(p->nRows);
    p->segBegin.push_back((int)p->segChannel.size());
    for (size_t s = p->segRun.size(); s < p->segChannel.size(); s++) {
      const int r0 = p->segRowBegin[s], n = p->segRowEnd[s] - r0;
      bool run = true;
      for (int k = 1; k < n; k++) run = run && p->rowOff[(size_t)(r0 + k)] == p->rowOff[(size_t)r0] + k;
      p->segRun.push_back(run ? n : 0);
    }
    p->backBegin.push_back((int)p->backChannel.size());
  }

  // Biases and activations, lane by lane.
  const size_t gl = (size_t)p->nGroups * L;
  p->biasEntry.assign(gl, -1);
  p->actScale.assign(gl, 0.0f);
  p->actMul.assign(gl, 0.0f);
  p->actAdd.assign(gl, 0.0f);
  p->derivA.assign(gl, 0.0f);
  p->derivB.assign(gl, 0.0f);
  p->derivC.assign(gl, 0.0f);
  p->linMask.assign(gl, -1);
  p->laneMask.assign(gl, 0);
  p->anyNonlinear.assign((size_t)p->nGroups, 0);
  for (size_t k = 0; k < gl; k++) {
    int u = groupUnits[k];
    if (u < 0) continue;
    const NEURON &n = net->Neuron[u];
    if (n.nBias > 0) p->biasEntry[k] = n.BiasBase;
    p->laneMask[k] = -1;
    if (n.Type == 0) {  // tanh: derivative 1 - y^2
      p->actScale[k] = p->actMul[k] = 1.0f;
      p->linMask[k] = 0;
      p->derivA[k] = 1.0f;
      p->derivC[k] = -1.0f;
    } else if (n.Type == 6) {  // logistic through tanh: derivative y - y^2
      p->actScale[k] = p->actMul[k] = p->actAdd[k] = 0.5f;
      p->linMask[k] = 0;
      p->derivB[k] = 1.0f;
      p->derivC[k] = -1.0f;
    } else {  // linear
      p->derivA[k] = 1.0f;
    }
    if (p->linMask[k] == 0) p->anyNonlinear[k / L] = 1;
  }
  p->x0.assign((size_t)nU, 0.0f);
  for (int u = 0; u < nU; u++) p->x0[p->slotOfUnit[u]] = net->x0[u];

  p->weight.assign((size_t)p->nRows * L, 0.0f);
  p->backWeight.assign(p->backChannel.size() * L * L, 0.0f);
  p->bias.assign(gl, 0.0f);
  p->leafBias.assign(gl, 0.0f);
  p->biasGradBase = p->nRows * L;
  p->nGrad = p->biasGradBase + 2 * (int)gl;  // biases, then the leaves' error sums

  FastPlanView &v = p->view;
  v.stride = p->stride;
  v.labelStride = p->labelStride;
  v.maxCh = p->maxCh;
  v.nGroups = p->nGroups;
  v.nInner = p->nInner;
  v.firstSlot = p->firstSlot.data();
  v.lanes = p->lanes.data();
  v.segBegin = p->segBegin.data();
  v.segChannel = p->segChannel.data();
  v.segRowBegin = p->segRowBegin.data();
  v.segRowEnd = p->segRowEnd.data();
  v.rowOff = p->rowOff.data();
  v.segRun = p->segRun.data();
  v.weight = p->weight.data();
  v.bias = p->bias.data();
  v.leafBias = p->leafBias.data();
  v.actScale = p->actScale.data();
  v.actMul = p->actMul.data();
  v.actAdd = p->actAdd.data();
  v.linMask = p->linMask.data();
  v.laneMask = p->laneMask.data();
  v.derivA = p->derivA.data();
  v.derivB = p->derivB.data();
  v.derivC = p->derivC.data();
  v.anyNonlinear = p->anyNonlinear.data();
  v.backBegin = p->backBegin.data();
  v.backChannel = p->backChannel.data();
  v.backSlot = p->backSlot.data();
  v.backLanes = p->backLanes.data();
  v.backWeight = p->backWeight.data();
  v.x0 = p->x0.data();
  v.nGrad = p->nGrad;
  v.biasGradBase = p->biasGradBase;
}

// Lays the current parameters into the plan: input-major weights, error blocks, biases
// and the leaves' starting values.
void LoadParameters(FastPlan *p, const float *param) {
  for (size_t k = 0; k < p->weightEntry.size(); k++) {
    int e = p->weightEntry[k];
    p->weight[k] = e >= 0 ? param[e] : 0.0f;
  }
  std::fill(p->backWeight.begin(), p->backWeight.end(), 0.0f);
  for (size_t k = 0; k < p->backIndex.size(); k++)
    if (p->backIndex[k] >= 0) p->backWeight[(size_t)p->backIndex[k]] += param[p->weightEntry[k]];
  for (size_t k = 0; k < p->biasEntry.size(); k++) {
    int e = p->biasEntry[k];
    p->bias[k] = e >= 0 ? param[e] : 0.0f;
  }
  p->leafBias = p->bias;
  for (int g = 0; g < p->nGroups; g++)
    for (int s = p->segBegin[g]; s < p->segBegin[g + 1]; s++) {
      if (p->segChannel[s] <= 0) continue;
      for (int r = p->segRowBegin[s]; r < p->segRowEnd[s]; r++)
        for (int l = 0; l < L; l++)
          p->leafBias[(size_t)g * L + l] += p->x0[p->rowOff[r]] * p->weight[(size_t)r * L + l];
    }
}

bool RealChild(const NODE *c) { return c != nullptr && c != &_DOAG_LeafNode; }

void PrefetchBytes(const void *p, size_t bytes) {
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch((const char *)p + o);
}

// Reading a set's records is a chain of dependent loads (the list, a graph, its nodes,
// their child slots), slow when each waits for memory: the layout asks for them ahead, in
// stages, so that each stage finds what it reads in cache. Graph i's records are wanted
// now; i+8's header, i+4's nodes and i+2's child slots and labels are fetched. (Without
// noipa GCC finds that the function changes nothing and drops its calls.)
#if __has_attribute(noipa)
__attribute__((noipa))
#endif
void PrefetchAhead(const std::vector<doag *> &list, size_t i) {
  if (i + 8 < list.size()) __builtin_prefetch(list[i + 8]);
  if (i + 4 < list.size()) PrefetchBytes(list[i + 4]->node, (size_t)list[i + 4]->nNodes * sizeof(NODE));
  if (i + 2 < list.size() && list[i + 2]->nNodes > 0) {
    const doag *g = list[i + 2];
    PrefetchBytes(g->node[0].child, (size_t)g->nNodes * (size_t)g->FanOut * sizeof(NODE *));
    PrefetchBytes(g->node[0].L, (size_t)g->nNodes * (size_t)g->LDim * sizeof(float));
  }
}

// ---- Graph sources -----------------------------------------------------------------------
// What the layout reads of a set, graph i in chunk order: its nodes, its evaluation order
// (children first), child numbers (-1 for an empty slot), label rows and targets. A list of
// graph records, or what a FastGraphSink kept of the graphs.

struct ListSource {
  std::vector<doag *> list;
  size_t Graphs() const { return list.size(); }
  int Nodes(size_t i) const { return list[i]->nNodes; }
  void Prefetch(size_t i) const { PrefetchAhead(list, i); }
  int Order(size_t i, int k) const { return (int)(list[i]->order[k] - list[i]->node); }
  int Child(size_t i, int node, int s) const {
    const doag *g = list[i];
    const NODE *c = s < g->FanOut ? g->node[node].child[s] : nullptr;
    return RealChild(c) ? (int)(c - g->node) : -1;
  }
  const float *Label(size_t i, int node) const { return list[i]->node[node].L; }
  template <typename F>
  void Targets(size_t i, F f) const {
    const doag *g = list[i];
    for (int k = 0; k < g->nNodes; k++)
      if (g->node[k].T != nullptr) f(k, g->node[k].T);
  }
  const doag *Record(size_t i) const { return list[i]; }
  void Done(size_t) const {}
};

}  // namespace

// Gives a mapped vector's memory back to the system while other threads may be faulting
// in pages of their own: dropping the pages leaves the mapping (and the vector, whose
// values read zero then) in place, and unlike an unmapping does not hold up the page
// faults of the process. The mapping goes with the vector.
template <typename T>
void GiveBackPages(std::vector<T, FastMappedAlloc<T>> *v) {
#ifdef VELK_HEAP_BLOCKS
  std::vector<T, FastMappedAlloc<T>>().swap(*v);
#else
  if (v->capacity() > 0) madvise(v->data(), v->capacity() * sizeof(T), MADV_DONTNEED);
#endif
}

// A part's graphs lie in segments of a fixed size, each allocated once: the storage grows
// without copies (and without the peak of a copy), and a segment holds whole graphs.
struct FastGraphSink::Part {
  struct Graph {
    size_t nodeBegin, supBegin;  // in its segment
    int nNodes, nSup;
  };
  struct Segment {
    size_t capacity = 0, nodes = 0;
    std::vector<int32_t, FastMappedAlloc<int32_t>> order, child;
    std::vector<float, FastMappedAlloc<float>> label;
    std::vector<int32_t> supNode;
    std::vector<float> supT;
    std::vector<Graph> graphs;
    // Gives back the node arrays (the graphs' entries stay).
    void Release() {
      GiveBackPages(&order);
      GiveBackPages(&child);
      GiveBackPages(&label);
      decltype(supNode)().swap(supNode);
      decltype(supT)().swap(supT);
    }
  };
  std::vector<std::unique_ptr<Segment>> segments;
  // Root findings; the warning text is that of the part's last graph with a misplaced
  // root, which comes first in the list (the list is in reverse file order).
  RootFindings roots;
  int childrenInUse = 0;
  long nodes = 0;
};

namespace {

constexpr size_t kSegmentNodes = 1 << 15;

struct SinkSource {
  using Part = FastGraphSink::Part;
  struct Ref {
    Part::Segment *seg;
    const Part::Graph *g;
    size_t segIndex;
  };
  std::vector<Ref> graphs;
  // Per segment the graphs not laid out yet: the thread that lays out the last of them
  // releases the segment's arrays, so that the sink shrinks while the engine fills.
  std::unique_ptr<std::atomic<int>[]> pending;
  size_t slots = 0, labelWidth = 0, targets = 0;
  void Done(size_t i) const {
    const Ref &r = graphs[i];
    if (pending[r.segIndex].fetch_sub(1, std::memory_order_acq_rel) == 1) r.seg->Release();
  }
  size_t Graphs() const { return graphs.size(); }
  int Nodes(size_t i) const { return graphs[i].g->nNodes; }
  void Prefetch(size_t) const {}
  int Order(size_t i, int k) const { return graphs[i].seg->order[graphs[i].g->nodeBegin + (size_t)k]; }
  int Child(size_t i, int node, int s) const {
    return graphs[i].seg->child[(graphs[i].g->nodeBegin + (size_t)node) * slots + (size_t)s];
  }
  const float *Label(size_t i, int node) const {
    return graphs[i].seg->label.data() + (graphs[i].g->nodeBegin + (size_t)node) * labelWidth;
  }
  template <typename F>
  void Targets(size_t i, F f) const {
    const Ref &r = graphs[i];
    for (size_t j = r.g->supBegin; j < r.g->supBegin + (size_t)r.g->nSup; j++)
      f(r.seg->supNode[j], r.seg->supT.data() + j * targets);
  }
  const doag *Record(size_t) const { return nullptr; }
};

// What the layout of one chunk gives besides its rows: its level bounds and its targets.
struct ChunkLayout {
  size_t firstGraph = 0, endGraph = 0, x0Row = 0, nodeBase = 0;
  int nLevels = 0, rows = 0;
  std::vector<int> levelStart;
  std::vector<int32_t> supRow;
  std::vector<float> supT;
};

// The layout job: the set, the chunks to lay out, the next to claim, and whether a thread
// ran out of memory.
template <typename Source>
struct LayoutJob {
  FastEngine *e;
  const Source *set;
  std::vector<ChunkLayout> *chunks;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
};

// Lays out one chunk: the initial-state row and then the nodes ordered by height (longest
// path down to a node without children, over the slots the network reads), in graph and
// node order within a height. Row numbers inside a chunk (children, levels, targets) count
// from its initial-state row.
template <typename Source>
void LayOutChunk(FastEngine *e, const Source &set, ChunkLayout *c, std::vector<int> &height,
                 std::vector<int> &count, std::vector<int32_t> &rowOf, std::vector<size_t> &first) {
  const FastPlan &p = e->plan;
  const size_t S = (size_t)p.stride, LD = (size_t)p.labelStride, C = (size_t)std::max(p.maxCh, 1);
  const size_t nOut = (size_t)e->net->nOutputs;
  if (!e->costOnly) std::copy(p.x0.begin(), p.x0.end(), e->X.begin() + (long)(c->x0Row * S));
  // Heights, graph by graph in evaluation order (children first).
  height.clear();
  first.clear();
  int maxHeight = 0;
  for (size_t i = c->firstGraph; i < c->endGraph; i++) {
    set.Prefetch(i);
    const int nNodes = set.Nodes(i);
    size_t base = height.size();
    first.push_back(base);
    height.resize(base + (size_t)nNodes, 0);
    for (int k = 0; k < nNodes; k++) {
      const int n = set.Order(i, k);
      int h = 0;
      // An empty slot reads the node's own entry and counts as 0: no branch on the slots,
      // which are filled in no order a predictor could follow.
      for (int s = 0; s < p.maxCh; s++) {
        const int ch = set.Child(i, n, s);
        h = std::max(h, (height[base + (size_t)(ch >= 0 ? ch : n)] + 1) & -(int)(ch >= 0));
      }
      height[base + (size_t)n] = h;
      maxHeight = std::max(maxHeight, h);
    }
  }
  count.assign((size_t)maxHeight + 2, 0);
  for (int h : height) count[(size_t)h + 1]++;
  for (int h = 0; h <= maxHeight; h++) count[(size_t)h + 1] += count[(size_t)h];
  c->nLevels = maxHeight + 1;
  for (int h = 0; h <= maxHeight + 1; h++) c->levelStart.push_back(1 + count[(size_t)h]);
  rowOf.resize(height.size());
  for (size_t k = 0; k < height.size(); k++) rowOf[k] = 1 + count[(size_t)height[k]]++;
  size_t nodeBase = c->nodeBase;
  for (size_t i = c->firstGraph; i < c->endGraph; i++) {
    const int nNodes = set.Nodes(i);
    size_t base = first[i - c->firstGraph];
    for (int k = 0; k < nNodes; k++) {
      size_t r = c->x0Row + (size_t)rowOf[base + (size_t)k];
      if (!e->costOnly) e->nodeRow[nodeBase + (size_t)k] = (int32_t)r;
      const float *label = set.Label(i, k);
      std::copy(label, label + LD, e->Lab.begin() + (long)(r * LD));
      for (int s = 0; s < p.maxCh; s++) {
        const int ch = set.Child(i, k, s);
        e->child[r * C + (size_t)s] = rowOf[base + (size_t)(ch >= 0 ? ch : 0)] & -(int32_t)(ch >= 0);
      }
    }
    set.Targets(i, [&](int k, const float *t) {
      c->supRow.push_back(rowOf[base + (size_t)k]);
      c->supT.insert(c->supT.end(), t, t + nOut);
    });
    nodeBase += (size_t)nNodes;
  }
  c->rows = 1 + (int)height.size();
  for (size_t i = c->firstGraph; i < c->endGraph; i++) set.Done(i);
}

// Lays out the chunks claimed by one thread.
template <typename Source>
void LayoutWork(void *ctx, int) {
  LayoutJob<Source> *job = (LayoutJob<Source> *)ctx;
  try {
    std::vector<int> height, count;
    std::vector<int32_t> rowOf;
    std::vector<size_t> first;
    for (size_t c = job->next.fetch_add(1); c < job->chunks->size(); c = job->next.fetch_add(1))
      LayOutChunk(job->e, *job->set, &(*job->chunks)[c], height, count, rowOf, first);
  } catch (const std::exception &) {
    job->failed = true;
  }
}

// The end of the chunk that starts at graph i of n: whole graphs up to chunkNodes nodes (at
// least one graph); *nodes gets its node count.
template <typename F>
size_t ChunkEnd(size_t i, size_t n, long chunkNodes, long *nodes, F nodesOf) {
  long c = 0;
  size_t j = i;
  while (j < n && (c == 0 || c + nodesOf(j) <= chunkNodes)) c += nodesOf(j++);
  *nodes = c;
  return j;
}

// Lays out the graphs in chunks of whole graphs of about chunkNodes nodes, on the engine's
// threads: first the chunk bounds, so that the arrays are allocated once, then the chunks,
// then their level bounds and targets in chunk order.
template <typename Source>
void BuildChunks(FastEngine *e, const Source &set, long chunkNodes) {
  const FastPlan &p = e->plan;
  const size_t S = (size_t)p.stride, LD = (size_t)p.labelStride, C = (size_t)std::max(p.maxCh, 1);

  const size_t nGraphs = set.Graphs();
  for (size_t i = 0; i < nGraphs; i++) e->nodes += set.Nodes(i);
  std::vector<ChunkLayout> layout;
  size_t rows = 0, nodeBase = 0;
  for (size_t i = 0; i < nGraphs;) {
    long n = 0;
    const size_t j = ChunkEnd(i, nGraphs, chunkNodes, &n, [&set](size_t g) { return set.Nodes(g); });
    ChunkLayout c;
    c.firstGraph = i;
    c.endGraph = j;
    c.x0Row = rows;
    c.nodeBase = nodeBase;
    layout.push_back(std::move(c));
    rows += 1 + (size_t)n;
    nodeBase += (size_t)n;
    i = j;
  }
  // Rows are numbered in 32 bits: a set beyond that is more than the engine can hold.
  if (rows > (size_t)INT32_MAX) throw std::bad_alloc();
  if (!e->costOnly) {
    e->X.assign(rows * S, 0.0f);
    e->Y.assign(rows * S, 0.0f);
    e->nodeRow.resize((size_t)e->nodes);
  }
  e->Lab.resize(rows * LD);
  e->child.resize(rows * C);

  LayoutJob<Source> job;
  job.e = e;
  job.set = &set;
  job.chunks = &layout;
  if (e->pool != nullptr)
    e->pool->Run(LayoutWork<Source>, &job);
  else
    LayoutWork<Source>(&job, 0);
  if (job.failed) throw std::bad_alloc();

  for (const ChunkLayout &l : layout) {
    FastChunk c;
    c.x0Row = (int)l.x0Row;
    c.rows = l.rows;
    c.levelBegin = (int)e->levelStart.size();
    c.nLevels = l.nLevels;
    c.supBegin = (int)e->supRow.size();
    c.nSup = (int)l.supRow.size();
    e->levelStart.insert(e->levelStart.end(), l.levelStart.begin(), l.levelStart.end());
    e->supRow.insert(e->supRow.end(), l.supRow.begin(), l.supRow.end());
    e->supT.insert(e->supT.end(), l.supT.begin(), l.supT.end());
    e->chunks.push_back(c);
    if (!e->costOnly) {
      size_t base = l.nodeBase;
      for (size_t i = l.firstGraph; i < l.endGraph; i++) {
        e->graphFirst[set.Record(i)] = base;
        base += (size_t)set.Nodes(i);
      }
    }
  }
}

}  // namespace

// The chunks laid out as the graphs come (one part, file order): the graphs of the chunk
// being filled wait in a segment of their own, and when the next graph does not fit (or
// the engine is built) the chunk is laid out into the arrays of a record that holds only
// them, as BuildChunks lays out a chunk, and the segment is emptied for the next chunk.
// The arrays are reserved once for the most rows the file can hold (Room): they grow
// without copies, and their pages are first touched by the layout.
struct FastGraphSink::Laid {
  FastEngine rows;  // the arrays, the chunks, and the plan's widths the layout reads
  Part::Segment open;
  long openNodes = 0;
  long chunkNodes = 0;
  size_t nextRow = 0;
  SinkSource set;  // the open chunk's graphs, for the layout
  std::vector<int> height, count;
  std::vector<int32_t> rowOf;
  std::vector<size_t> first;

  Laid(const NETWORK *net, size_t labelWidth, size_t slots, size_t targets, long chunk) : chunkNodes(chunk) {
    rows.net = const_cast<NETWORK *>(net);  // read for its output count alone
    rows.costOnly = true;
    rows.chunkNodes = (int)chunk;
    rows.plan.labelStride = (int)labelWidth;
    rows.plan.maxCh = (int)slots;
    set.slots = slots;
    set.labelWidth = labelWidth;
    set.targets = targets;
    set.pending.reset(new std::atomic<int>[1]);
    set.pending[0].store(INT32_MAX);  // the open segment is emptied, never released
  }
  // Makes room for a graph of n nodes: the chunk being filled is laid out first when the
  // graph does not fit in it (ChunkEnd).
  void Open(long n) {
    if (openNodes > 0 && openNodes + n > chunkNodes) Close();
    openNodes += n;
  }
  // Lays out the chunk being filled, if it has graphs.
  void Close() {
    if (open.graphs.empty()) return;
    const size_t LD = (size_t)rows.plan.labelStride, C = (size_t)std::max(rows.plan.maxCh, 1);
    const size_t n = 1 + (size_t)openNodes;
    if (nextRow + n > (size_t)INT32_MAX) throw std::bad_alloc();  // as BuildChunks
    rows.Lab.resize((nextRow + n) * LD);
    rows.child.resize((nextRow + n) * C);
    set.graphs.clear();
    for (const Part::Graph &g : open.graphs) set.graphs.push_back({&open, &g, 0});
    ChunkLayout c;
    c.firstGraph = 0;
    c.endGraph = open.graphs.size();
    c.x0Row = nextRow;
    LayOutChunk(&rows, set, &c, height, count, rowOf, first);
    FastChunk chunk;
    chunk.x0Row = (int)c.x0Row;
    chunk.rows = c.rows;
    chunk.levelBegin = (int)rows.levelStart.size();
    chunk.nLevels = c.nLevels;
    chunk.supBegin = (int)rows.supRow.size();
    chunk.nSup = (int)c.supRow.size();
    rows.levelStart.insert(rows.levelStart.end(), c.levelStart.begin(), c.levelStart.end());
    rows.supRow.insert(rows.supRow.end(), c.supRow.begin(), c.supRow.end());
    rows.supT.insert(rows.supT.end(), c.supT.begin(), c.supT.end());
    rows.chunks.push_back(chunk);
    rows.nodes += openNodes;
    nextRow += n;
    open.nodes = 0;
    open.order.clear();
    open.child.clear();
    open.label.clear();
    open.supNode.clear();
    open.supT.clear();
    open.graphs.clear();
    openNodes = 0;
  }
  size_t Bytes() const {
    return sizeof(Laid) + (rows.Lab.size() + rows.supT.size()) * sizeof(float) +
           (rows.child.size() + rows.supRow.size() + rows.levelStart.size()) * sizeof(int32_t) +
           rows.chunks.size() * sizeof(FastChunk) +
           (open.order.capacity() + open.child.capacity() + open.supNode.capacity()) * sizeof(int32_t) +
           (open.label.capacity() + open.supT.capacity()) * sizeof(float);
  }
};

namespace {

// What the kernels read of one chunk run by one thread.
FastChunkView ChunkView(FastEngine *e, const FastChunk &c, int thread) {
  const FastPlan &p = e->plan;
  const size_t S = (size_t)p.stride;
  FastChunkView v;
  if (e->costOnly || (e->chosenTargets != nullptr && !e->keepsErrors)) {
    v.X = e->threadX[(size_t)thread].data();
    v.Y = e->threadY[(size_t)thread].data();
    std::copy(p.x0.begin(), p.x0.end(), v.X);
  } else {
    v.X = e->X.data() + (size_t)c.x0Row * S;
    v.Y = e->keepsErrors ? e->Y.data() + (size_t)c.x0Row * S : e->threadY[(size_t)thread].data();
  }
  v.L = e->Lab.data() + (size_t)c.x0Row * (size_t)p.labelStride;
  v.child = e->child.data() + (size_t)c.x0Row * (size_t)std::max(p.maxCh, 1);
  v.levelStart = e->levelStart.data() + c.levelBegin;
  v.nLevels = c.nLevels;
  if (e->givenErrors) {
    const size_t k = (size_t)(&c - e->chunks.data()), first = (size_t)e->chosenBegin[k];
    v.supRow = e->chosenRow.data() + first;
    v.supT = e->chosenErrors.data() + first * e->outSlot.size();
    v.nSup = e->chosenBegin[k + 1] - e->chosenBegin[k];
  } else {
    v.supRow = e->supRow.data() + c.supBegin;
    v.supT = e->supT.data() + (size_t)c.supBegin * e->outSlot.size();
    v.nSup = c.nSup;
  }
  v.errorsGiven = e->givenErrors;
  v.outputsAtTargetsOnly = e->costOnly;
  v.nOut = (int)e->outSlot.size();
  v.outSlot = e->outSlot.data();
  return v;
}

// Whether every error given at the chosen nodes of chunk c is zero.
bool NoErrorsGiven(const FastEngine *e, int c) {
  const size_t nOut = e->outSlot.size();
  const float *from = e->chosenErrors.data() + (size_t)e->chosenBegin[(size_t)c] * nOut,
              *to = e->chosenErrors.data() + (size_t)e->chosenBegin[(size_t)c + 1] * nOut;
  return std::all_of(from, to, [](float x) { return x == 0.0f; });
}

// Copies the outputs at chunk c's chosen nodes out of its state rows X.
void CopyChosenOutputs(FastEngine *e, int c, const float *X) {
  const size_t S = (size_t)e->plan.stride, nOut = e->outSlot.size();
  for (int a = e->chosenBegin[(size_t)c]; a < e->chosenBegin[(size_t)c + 1]; a++) {
    const float *x = X + (size_t)e->chosenRow[(size_t)a] * S;
    float *to = e->chosenOut.data() + (size_t)e->chosenIndex[(size_t)a] * nOut;
    for (size_t j = 0; j < nOut; j++) to[j] = x[e->outSlot[j]];
  }
}

// For a pass towards targets at the chosen nodes: chunk c's chosen nodes with targets and
// their targets, in thread t's rows, into the view.
void ChosenTargets(FastEngine *e, int c, int t, FastChunkView *v) {
  const size_t nOut = e->outSlot.size();
  int32_t *rows = e->threadSupRow[(size_t)t].data();
  float *targets = e->threadSupT[(size_t)t].data();
  int n = 0;
  for (int a = e->chosenBegin[(size_t)c]; a < e->chosenBegin[(size_t)c + 1]; a++) {
    const float *target = e->chosenTargets[e->chosenIndex[(size_t)a]];
    if (target == nullptr) continue;
    rows[n] = e->chosenRow[(size_t)a];
    std::copy(target, target + nOut, targets + (size_t)n * nOut);
    n++;
  }
  v->supRow = rows;
  v->supT = targets;
  v->nSup = n;
}

// Runs the chunks claimed by one thread.
void ChunkJob(void *ctx, int t) {
  FastEngine *e = (FastEngine *)ctx;
  const FastPlanView &P = e->plan.view;
  float *grad = e->scratch[(size_t)t].data();
  const int n = (int)e->chunks.size();
  const bool chosen = !e->chosenBegin.empty();
  for (int c = e->next.fetch_add(1); c < n; c = e->next.fetch_add(1)) {
    double *out = e->partial.data() + (size_t)c * (size_t)(e->partialSize + 1);
    if (e->givenErrors && NoErrorsGiven(e, c)) {  // its gradient is zero: nothing to run
      std::fill(out, out + e->partialSize + 1, 0.0);
      continue;
    }
    FastChunkView v = ChunkView(e, e->chunks[(size_t)c], t);
    if (!e->givenErrors) {  // given errors: the states of the last pass
      e->kernels->forward(P, v);
      if (chosen) CopyChosenOutputs(e, c, v.X);
    }
    if (!e->backward) continue;
    if (e->chosenTargets != nullptr) {
      v.nSup = 0;  // none chosen: no targets
      if (chosen) ChosenTargets(e, c, t, &v);
      if (v.nSup == 0) {  // no error to send back: its gradient is zero
        std::fill(out, out + e->partialSize + 1, 0.0);
        continue;
      }
    }
    std::fill(grad, grad + P.nGrad, 0.0f);
    double cost = e->kernels->backward(P, v, grad);
    for (int k = 0; k < e->partialSize; k++) out[k] = grad[k];
    out[e->partialSize] = cost;
  }
}

void RunChunks(FastEngine *e, bool backward) {
  LoadParameters(&e->plan, e->net->parameter);
  e->backward = backward;
  e->next.store(0);
  if (e->pool != nullptr)
    e->pool->Run(ChunkJob, e);
  else
    ChunkJob(e, 0);
}

}  // namespace

const char *FastUnsupported(const NETWORK *net) {
  for (int u = 0; u < net->nNeurons; u++) {
    const NEURON &n = net->Neuron[u];
    if (n.O != FOrderO || n.BP != FOrderBP) return "a unit is not a first-order unit";
    for (int i = n.XInBase; i < n.XInBase + n.nXIn; i++)
      if (net->channel[i] == 0 && net->sender[i] >= u)
        return "a unit reads a later unit of its own node";
  }
  return nullptr;
}

FastEngine *BeginFastEngine(NETWORK *net, int threads, bool portable, int chunkNodes, bool costOnly) {
  if (FastUnsupported(net) != nullptr || threads < 1) return nullptr;
  std::unique_ptr<FastEngine> e(new FastEngine);
  e->net = net;
  e->threads = threads;
  e->costOnly = costOnly;
  const FastKernels *avx2 = FastKernelsAvx2();
  bool haveAvx2 = false;
#if defined(__x86_64__) || defined(__i386__)
  haveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  e->kernels = avx2 != nullptr && haveAvx2 && !portable ? avx2 : FastKernelsPortable();
  BuildPlan(net, &e->plan);
  if (threads > 1) {
    // Under a process or thread limit the engine runs on the threads that could be
    // started: its results are the same for any number of them.
    e->pool = new ThreadPool(threads);
    e->threads = e->pool->Threads();
    if (e->threads == 1) {
      delete e->pool;
      e->pool = nullptr;
    }
  }
  e->chunkNodes = chunkNodes > 0 ? chunkNodes : kFastChunkNodes;
  for (int j = 0; j < net->nOutputs; j++) e->outSlot.push_back(e->plan.slotOfUnit[net->OutMap[j]]);
  return e.release();
}

void CompleteFastEngine(FastEngine *e) {
  e->partialSize = e->plan.biasGradBase + e->plan.nGroups * L;
  e->partial.resize(e->chunks.size() * (size_t)(e->partialSize + 1));
  e->total.assign((size_t)e->partialSize + 1, 0.0);
  e->scratch.assign((size_t)e->threads, std::vector<float>((size_t)e->plan.nGrad, 0.0f));
  if (e->costOnly) {
    size_t rows = 0;
    for (const FastChunk &c : e->chunks) rows = std::max(rows, (size_t)c.rows);
    e->threadX.assign((size_t)e->threads, std::vector<float>(rows * (size_t)e->plan.stride, 0.0f));
    e->threadY = e->threadX;
  }
}

namespace {

template <typename Source>
FastEngine *NewEngine(NETWORK *net, Source *set, int threads, bool portable, int chunkNodes, bool costOnly) {
  std::unique_ptr<FastEngine> e;
  try {
    e.reset(BeginFastEngine(net, threads, portable, chunkNodes, costOnly));
    if (e == nullptr) return nullptr;
    BuildChunks(e.get(), *set, e->chunkNodes);
    *set = Source();  // what the layout read is no longer needed
    CompleteFastEngine(e.get());
  } catch (const std::exception &) {  // out of memory: the caller says what it does instead
    return nullptr;
  }
  return e.release();
}

}  // namespace

FastEngine *NewFastEngine(NETWORK *net, doag *graphs, int threads, bool portable, int chunkNodes,
                          bool costOnly) {
  ListSource set;
  try {
    for (doag *g = graphs; g != nullptr; g = g->next) set.list.push_back(g);
  } catch (const std::exception &) {
    return nullptr;
  }
  return NewEngine(net, &set, threads, portable, chunkNodes, costOnly);
}

FastEngine *NewFastEngine(NETWORK *net, FastGraphSink *sink, int threads, bool portable, int chunkNodes) {
  FastEngine *e = nullptr;
  const bool same = sink->LabelWidth() == net->MaxInput + 1 && sink->Slots() == net->MaxCh &&
                    sink->TargetWidth() == net->nOutputs && (chunkNodes > 0 ? chunkNodes : kFastChunkNodes) == sink->chunkNodes_;
  if (same && sink->laid_ != nullptr) {
    // The chunks are laid out already: the engine takes their arrays.
    try {
      FastGraphSink::Laid &laid = *sink->laid_;
      laid.Close();
      std::unique_ptr<FastEngine> built(BeginFastEngine(net, threads, portable, chunkNodes, true));
      if (built != nullptr) {
        FastEngine &from = laid.rows;
        built->Lab.swap(from.Lab);
        built->child.swap(from.child);
        built->levelStart.swap(from.levelStart);
        built->chunks.swap(from.chunks);
        built->supRow.swap(from.supRow);
        built->supT.swap(from.supT);
        built->nodes = from.nodes;
        CompleteFastEngine(built.get());
        e = built.release();
      }
    } catch (const std::exception &) {
      e = nullptr;
    }
  } else if (same) {
    SinkSource set;
    set.slots = (size_t)sink->Slots();
    set.labelWidth = (size_t)sink->LabelWidth();
    set.targets = (size_t)sink->TargetWidth();
    try {
      size_t segments = 0, graphs = 0;
      for (const FastGraphSink::Part *part : sink->Parts())
        for (const std::unique_ptr<FastGraphSink::Part::Segment> &seg : part->segments) {
          segments++;
          graphs += seg->graphs.size();
        }
      set.pending.reset(new std::atomic<int>[segments]);
      set.graphs.reserve(graphs);
      size_t k = 0;
      for (const FastGraphSink::Part *part : sink->Parts())
        for (const std::unique_ptr<FastGraphSink::Part::Segment> &seg : part->segments) {
          set.pending[k].store((int)seg->graphs.size());
          for (const FastGraphSink::Part::Graph &g : seg->graphs) set.graphs.push_back({seg.get(), &g, k});
          k++;
        }
      e = NewEngine(net, &set, threads, portable, chunkNodes, true);
    } catch (const std::exception &) {
      e = nullptr;
    }
  }
  sink->Clear();
  return e;
}

// ---- The sink ----------------------------------------------------------------------------

FastGraphSink::FastGraphSink(const NETWORK *net, int chunkNodes)
    : labelWidth_(net->MaxInput + 1),
      slots_(net->MaxCh),
      targets_(net->nOutputs),
      chunkNodes_(chunkNodes > 0 ? chunkNodes : kFastChunkNodes),
      net_(net) {}

FastGraphSink::~FastGraphSink() { Clear(); }

void FastGraphSink::Clear() {
  delete laid_;
  laid_ = nullptr;
  for (Part *p : parts_) delete p;
  parts_.clear();
  parts_.shrink_to_fit();
}

bool FastGraphSink::Begin(int parts) {
  Clear();
  if (parts < 1) return false;
  try {
    parts_.reserve((size_t)parts);
    for (int k = 0; k < parts; k++) parts_.push_back(new Part);
  } catch (const std::exception &) {
    Clear();
    return false;
  }
  return true;
}

void FastGraphSink::Room(size_t units) {
  if (parts_.size() != 1 || parts_[0]->nodes != 0 || laid_ != nullptr) return;
  // Without the room reserved the graphs are kept in segments as for several parts.
  const size_t LD = (size_t)labelWidth_, C = (size_t)std::max(slots_, 1);
  if (units > SIZE_MAX / sizeof(float) / std::max(LD, C)) return;
  try {
    std::unique_ptr<Laid> laid(new Laid(net_, (size_t)labelWidth_, (size_t)slots_, (size_t)targets_, chunkNodes_));
    laid->rows.Lab.reserve(units * LD);
    laid->rows.child.reserve(units * C);
#ifndef VELK_HEAP_BLOCKS
    // The rows are touched once, in order: huge pages take them in a few faults.
    madvise(laid->rows.Lab.data(), laid->rows.Lab.capacity() * sizeof(float), MADV_HUGEPAGE);
    madvise(laid->rows.child.data(), laid->rows.child.capacity() * sizeof(int32_t), MADV_HUGEPAGE);
#endif
    const size_t staged = (size_t)chunkNodes_ + 1;
    laid->open.order.reserve(staged);
    laid->open.child.reserve(staged * (size_t)slots_);
    laid->open.label.reserve(staged * LD);
    laid_ = laid.release();
  } catch (const std::exception &) {
  }
}

namespace {

// Copies n values, or as many as there are, and fills the rest with zeros.
template <typename Vector>
void CopyPadded(const float *from, int have, size_t n, Vector *to) {
  size_t k = from != nullptr && have > 0 ? std::min((size_t)have, n) : 0;
  to->insert(to->end(), from, from + k);
  to->insert(to->end(), n - k, 0.0f);
}

// Adds the root findings of graphs later in the file (earlier in the list): the warning
// about the first misplaced root in the list is theirs when they have one.
void AddLaterFindings(RootFindings *to, const RootFindings &later) {
  to->misplaced += later.misplaced;
  to->defaulted += later.defaulted;
  to->extraUnlabeled += later.extraUnlabeled;
  to->extraLabeled += later.extraLabeled;
  if (later.misplaced != 0) to->firstMisplaced = later.firstMisplaced;
}

}  // namespace

bool FastGraphSink::Take(int part, doag *g) { return Keep(part, g, nullptr); }

bool FastGraphSink::Keep(int part, doag *g, const RootFindings *chosen) {
  bool ok = part >= 0 && (size_t)part < parts_.size() && !IsHollow(g);
  if (ok) try {
      Part &p = *parts_[(size_t)part];
      const size_t n = g->nNodes > 0 ? (size_t)g->nNodes : 0;
      if (laid_ != nullptr) {
        laid_->Open((long)n);
      } else if (p.segments.empty() || p.segments.back()->nodes + n > p.segments.back()->capacity) {
        std::unique_ptr<Part::Segment> seg(new Part::Segment);
        seg->capacity = std::max(kSegmentNodes, n);
        seg->order.reserve(seg->capacity);
        seg->child.reserve(seg->capacity * (size_t)slots_);
        seg->label.reserve(seg->capacity * (size_t)labelWidth_);
        p.segments.push_back(std::move(seg));
      }
      Part::Segment &s = laid_ != nullptr ? laid_->open : *p.segments.back();
      Part::Graph entry{s.nodes, s.supNode.size(), (int)n, 0};
      // Within the segment's capacity (a kept segment's; the open chunk's mostly): no
      // reallocation, and the new elements are written here first.
      const size_t W = (size_t)labelWidth_, C = (size_t)slots_;
      const size_t copied = g->LDim > 0 ? std::min((size_t)g->LDim, W) : 0;
      const int read = std::min(slots_, std::max(g->FanOut, 0));  // slots the graph has
      s.order.resize(s.nodes + n);
      s.child.resize((s.nodes + n) * C);
      s.label.resize((s.nodes + n) * W);
      int32_t *order = s.order.data() + s.nodes, *child = s.child.data() + s.nodes * C;
      float *label = s.label.data() + s.nodes * W;
      for (size_t k = 0; k < n; k++, child += C, label += W) {
        const NODE &node = g->node[k];
        order[k] = (int32_t)(g->order[k] - g->node);
        std::copy(node.L, node.L + copied, label);
        std::fill(label + copied, label + W, 0.0f);
        for (int c = 0; c < read; c++) {  // a select, not a branch, on the filled slots
          const NODE *to = node.child[c];
          child[c] = to != nullptr ? (int32_t)(to - g->node) : -1;
        }
        for (int c = read; c < slots_; c++) child[c] = -1;
        for (int c = g->FanOut; c > p.childrenInUse; c--)
          if (node.child[c - 1] != nullptr) p.childrenInUse = c;
        if (node.T != nullptr) {
          s.supNode.push_back((int32_t)k);
          CopyPadded(node.T, g->TDim, (size_t)targets_, &s.supT);
          entry.nSup++;
        }
      }
      RootFindings found;
      if (chosen != nullptr)
        found = *chosen;
      else
        ChooseRoot(g, &found);
      AddLaterFindings(&p.roots, found);
      s.graphs.push_back(entry);
      s.nodes += n;
      p.nodes += (long)n;
    } catch (const std::exception &) {
      ok = false;
    }
  DeleteDOAG(g);
  return ok;
}

bool FastGraphSink::AddZeroTarget(int part, int node) {
  try {
    Part::Segment &s = laid_ != nullptr ? laid_->open : *parts_[(size_t)part]->segments.back();
    s.supNode.push_back(node);
    CopyPadded(nullptr, 0, (size_t)targets_, &s.supT);
    s.graphs.back().nSup++;
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

int FastGraphSink::ChildrenInUse() const {
  int used = 0;
  for (const Part *p : parts_) used = std::max(used, p->childrenInUse);
  return used;
}

RootFindings FastGraphSink::Roots() const {
  RootFindings all;
  for (const Part *p : parts_) AddLaterFindings(&all, p->roots);
  return all;
}

long FastGraphSink::Nodes() const {
  long n = 0;
  for (const Part *p : parts_) n += p->nodes;
  return n;
}

size_t FastGraphSink::Bytes() const {
  size_t b = parts_.size() * sizeof(Part) + (laid_ != nullptr ? laid_->Bytes() : 0);
  for (const Part *p : parts_)
    for (const std::unique_ptr<Part::Segment> &s : p->segments)
      b += sizeof(Part::Segment) + (s->order.capacity() + s->child.capacity() + s->supNode.capacity()) * sizeof(int32_t) +
           (s->label.capacity() + s->supT.capacity()) * sizeof(float) + s->graphs.capacity() * sizeof(Part::Graph);
  return b;
}

void DeleteFastEngine(FastEngine *engine) { delete engine; }

void SetFastShareSum(FastEngine *e, FastShareSum *sum) { e->shareSum = sum; }

std::vector<size_t> FastChunkStarts(const std::vector<int> &nodes) {
  std::vector<size_t> starts;
  long n;
  for (size_t i = 0; i < nodes.size(); i = ChunkEnd(i, nodes.size(), kFastChunkNodes, &n, [&nodes](size_t g) { return nodes[g]; }))
    starts.push_back(i);
  return starts;
}

void FastForward(FastEngine *e) { RunChunks(e, false); }

namespace {

// Adds the chunks' rows of entries first .. end-1 to the totals, chunk after chunk.
void AddChunkRange(FastEngine *e, size_t first, size_t end) {
  const size_t w = (size_t)e->partialSize + 1;
  double *total = e->total.data();
  for (size_t c = 0; c < e->chunks.size(); c++) {
    const double *in = e->partial.data() + c * w;
    for (size_t k = first; k < end; k++) total[k] += in[k];
  }
}

// Below this many values the threads' start costs more than the sums.
constexpr size_t kSplitChunkSums = (size_t)1 << 16;

void AddChunkRangeWork(void *ctx, int t) {
  FastEngine *e = (FastEngine *)ctx;
  const size_t w = (size_t)e->partialSize + 1, n = (size_t)e->pool->Threads();
  AddChunkRange(e, w * (size_t)t / n, w * ((size_t)t + 1) / n);
}

// Adds the chunks' gradients of the last backward pass into the network's G and returns
// their summed cost. Each entry gains the chunks' sums in chunk order, the entries shared
// among the threads: the same for any number of threads.
float AddChunkGradients(FastEngine *e) {
  const size_t w = (size_t)e->partialSize + 1;
  if (e->shareSum != nullptr)
    e->shareSum->Receive(e->total.data(), w);
  else
    std::fill(e->total.begin(), e->total.end(), 0.0);
  if (e->pool != nullptr && e->chunks.size() * w >= kSplitChunkSums)
    e->pool->Run(AddChunkRangeWork, e);
  else
    AddChunkRange(e, 0, w);
  if (e->shareSum != nullptr) e->shareSum->Pass(e->total.data(), w);
  const FastPlan &p = e->plan;
  float *G = e->net->G;
  for (size_t k = 0; k < p.weightEntry.size(); k++)
    if (p.weightEntry[k] >= 0) G[p.weightEntry[k]] = (float)(G[p.weightEntry[k]] + e->total[k]);
  for (size_t k = 0; k < p.biasEntry.size(); k++)
    if (p.biasEntry[k] >= 0)
      G[p.biasEntry[k]] = (float)(G[p.biasEntry[k]] + e->total[(size_t)p.biasGradBase + k]);
  return (float)e->total[(size_t)e->partialSize];
}

}  // namespace

float FastBatch(FastEngine *e) {
  RunChunks(e, true);
  return AddChunkGradients(e);
}

bool FastChooseNodes(FastEngine *e, const doag *const *graphs, const int *nodes, size_t n) {
  if (e->costOnly) return false;
  try {
    // Each node's row, and its chunk by the chunks' first rows.
    std::vector<int32_t> setRow(n);
    std::vector<int> chunkOf(n), count(e->chunks.size() + 1, 0);
    for (size_t k = 0; k < n; k++) {
      auto it = e->graphFirst.find(graphs[k]);
      if (it == e->graphFirst.end() || nodes[k] < 0 || nodes[k] >= graphs[k]->nNodes) return false;
      const int32_t r = e->nodeRow[it->second + (size_t)nodes[k]];
      const auto after = std::upper_bound(e->chunks.begin(), e->chunks.end(), r,
                                          [](int32_t row, const FastChunk &c) { return row < c.x0Row; });
      setRow[k] = r;
      chunkOf[k] = (int)(after - e->chunks.begin()) - 1;
      count[(size_t)chunkOf[k] + 1]++;
    }
    for (size_t c = 0; c < e->chunks.size(); c++) count[c + 1] += count[c];
    std::vector<int32_t> row(n), index(n);
    std::vector<int> fill(count.begin(), count.end() - 1);
    for (size_t k = 0; k < n; k++) {
      const int at = fill[(size_t)chunkOf[k]]++;
      row[(size_t)at] = setRow[k] - e->chunks[(size_t)chunkOf[k]].x0Row;
      index[(size_t)at] = (int32_t)k;
    }
    std::vector<float> errors(n * e->outSlot.size(), 0.0f), outputs(errors.size(), 0.0f);
    const size_t S = (size_t)e->plan.stride;
    for (size_t k = 0; k < n; k++)  // those of the last pass, until the next
      for (size_t j = 0; j < e->outSlot.size(); j++)
        outputs[k * e->outSlot.size() + j] = e->X[(size_t)setRow[k] * S + (size_t)e->outSlot[j]];
    int most = 0;
    for (size_t c = 0; c < e->chunks.size(); c++) most = std::max(most, count[c + 1] - count[c]);
    std::vector<std::vector<int32_t>> supRow((size_t)e->threads, std::vector<int32_t>((size_t)most));
    std::vector<std::vector<float>> supT((size_t)e->threads, std::vector<float>((size_t)most * e->outSlot.size()));
    e->chosenOut.swap(outputs);
    e->chosenMost = most;
    e->threadSupRow.swap(supRow);
    e->threadSupT.swap(supT);
    e->chosenBegin.swap(count);
    e->chosenRow.swap(row);
    e->chosenIndex.swap(index);
    e->chosenErrors.swap(errors);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

void FastChosenOutputs(const FastEngine *e, float *rows) { std::copy(e->chosenOut.begin(), e->chosenOut.end(), rows); }

float FastBatchTowards(FastEngine *e, const float *const *targets, float *rows) {
  e->chosenTargets = targets;
  RunChunks(e, true);
  e->chosenTargets = nullptr;
  FastChosenOutputs(e, rows);
  return AddChunkGradients(e);
}

bool FastKeepNoErrors(FastEngine *e) {
  if (e->costOnly || !e->keepsErrors) return true;
  try {
    size_t rows = 0;
    for (const FastChunk &c : e->chunks) rows = std::max(rows, (size_t)c.rows);
    e->threadY.assign((size_t)e->threads, std::vector<float>(rows * (size_t)e->plan.stride, 0.0f));
    e->threadX = e->threadY;
  } catch (const std::exception &) {
    e->threadY.clear();
    e->threadX.clear();
    return false;
  }
  std::vector<float>().swap(e->Y);
  e->keepsErrors = false;
  return true;
}

void FastBackwardFrom(FastEngine *e, const float *errors) {
  const size_t nOut = e->outSlot.size();
  for (size_t a = 0; a < e->chosenIndex.size(); a++)
    std::copy(errors + (size_t)e->chosenIndex[a] * nOut, errors + ((size_t)e->chosenIndex[a] + 1) * nOut,
              e->chosenErrors.begin() + (long)(a * nOut));
  e->givenErrors = true;
  RunChunks(e, true);
  e->givenErrors = false;
  AddChunkGradients(e);
}

void FastCopyToGraph(const FastEngine *e, doag *graph, bool errors) {
  if (e->costOnly) return;
  auto it = e->graphFirst.find(graph);
  if (it == e->graphFirst.end()) return;
  const size_t S = (size_t)e->plan.stride;
  const int nU = e->net->nNeurons;
  for (int k = 0; k < graph->nNodes; k++) {
    NODE *n = &graph->node[k];
    size_t r = (size_t)e->nodeRow[it->second + (size_t)k] * S;
    for (int u = 0; u < nU; u++) n->X[u] = e->X[r + (size_t)e->plan.slotOfUnit[u]];
    if (errors && e->keepsErrors)
      for (int u = 0; u < nU; u++) n->Y[u] = e->Y[r + (size_t)e->plan.slotOfUnit[u]];
  }
}

bool FastResultsFinite(const FastEngine *e, bool errors) {
  auto finite = [](const std::vector<float> &v) {
    for (float x : v)
      if (!std::isfinite(x)) return false;
    return true;
  };
  return finite(e->X) && (!errors || finite(e->Y));
}

const NETWORK *FastNetwork(const FastEngine *e) { return e->net; }
const char *FastKernelName(const FastEngine *e) { return e->kernels->name; }
int FastThreads(const FastEngine *e) { return e->threads; }

size_t FastBytes(const FastEngine *e) {
  const FastPlan &p = e->plan;
  size_t b = sizeof(FastEngine);
  b += (e->X.size() + e->Y.size() + e->Lab.size() + e->supT.size()) * sizeof(float);
  b += (e->child.size() + e->supRow.size() + e->nodeRow.size() + e->levelStart.size()) * sizeof(int32_t);
  b += e->chunks.size() * sizeof(FastChunk) + e->partial.size() * sizeof(double);
  b += (e->chosenErrors.size() + e->chosenOut.size()) * sizeof(float);
  for (const std::vector<float> &s : e->threadSupT) b += s.size() * sizeof(float);
  b += e->graphFirst.size() * (sizeof(void *) * 2 + sizeof(size_t) * 2);
  b += (p.weight.size() + p.backWeight.size()) * sizeof(float) * 2;  // values and their maps
  for (const std::vector<float> &s : e->scratch) b += s.size() * sizeof(float);
  for (const std::vector<float> &s : e->threadX) b += s.size() * sizeof(float);
  for (const std::vector<float> &s : e->threadY) b += s.size() * sizeof(float);
  return b;
}

long FastNodes(const FastEngine *e) { return e->nodes; }

// ---- The simulator's reports -------------------------------------------------------------

// What one part of the load kept for the reports; graphs' places count from the part's start.
struct FastReportSink::ReportPart {
  std::vector<Graph> graphs;
  std::vector<Node> nodes;
  std::vector<float> targets;
  std::vector<int32_t> rank;  // scratch: each node's place in the evaluation order
};

FastReportSink::FastReportSink(const NETWORK *net) : FastGraphSink(net) {}

FastReportSink::~FastReportSink() { ClearReports(); }

void FastReportSink::ClearReports() {
  for (ReportPart *p : reportParts_) delete p;
  reportParts_.clear();
  graphs_.clear();
  nodes_.clear();
  targets_.clear();
}

bool FastReportSink::Begin(int parts) {
  ClearReports();
  if (!FastGraphSink::Begin(parts)) return false;
  try {
    for (int k = 0; k < parts; k++) reportParts_.push_back(new ReportPart);
  } catch (const std::exception &) {
    ClearReports();
    return false;
  }
  return true;
}

bool FastReportSink::Take(int part, doag *g) {
  if (part < 0 || (size_t)part >= reportParts_.size() || IsHollow(g)) return FastGraphSink::Take(part, g);
  ReportPart &p = *reportParts_[(size_t)part];
  const size_t nodeMark = p.nodes.size(), targetMark = p.targets.size();
  int root = -1;
  RootFindings found;  // counted by the engine's part as the root is chosen once
  try {
    ChooseRoot(g, &found);
    root = g->root != nullptr ? (int)(g->root - g->node) : -1;
    const int n = g->nNodes;
    p.rank.resize((size_t)n);
    for (int k = 0; k < n; k++) p.rank[(size_t)(g->order[k] - g->node)] = k;
    const size_t dim = g->TDim > 0 ? (size_t)g->TDim : 0;
    Graph entry{nodeMark, 0, -1, targetMark, (int)dim};
    for (int k = 0; k < n; k++) {
      const NODE &node = g->node[k];
      if (node.T == nullptr) continue;
      if (k == root) entry.root = entry.count;
      p.nodes.push_back({k, p.rank[(size_t)k], node.TSym});
      p.targets.insert(p.targets.end(), node.T, node.T + dim);
      entry.count++;
    }
    if (root >= 0 && entry.root < 0) {
      entry.root = entry.count++;
      p.nodes.push_back({root, p.rank[(size_t)root], '*'});
      p.targets.insert(p.targets.end(), dim, 0.0f);
    } else {
      root = -1;  // no node to add to the engine's
    }
    p.graphs.push_back(entry);
  } catch (const std::exception &) {
    p.nodes.resize(nodeMark);
    p.targets.resize(targetMark);
    DeleteDOAG(g);
    return false;
  }
  if (!Keep(part, g, &found)) return false;
  if (root < 0) return true;
  // The root without a target: the last of the graph's nodes with targets in the engine's
  // part, with a zero target.
  return AddZeroTarget(part, root);
}

bool FastReportSink::Gather() {
  if (reportParts_.size() == 1 && graphs_.empty() && nodes_.empty() && targets_.empty()) {
    // One part: its places count from the start already.
    ReportPart *p = reportParts_[0];
    graphs_.swap(p->graphs);
    nodes_.swap(p->nodes);
    targets_.swap(p->targets);
    delete p;
    reportParts_.clear();
    return true;
  }
  try {
    size_t graphs = graphs_.size(), nodes = nodes_.size(), targets = targets_.size();
    for (const ReportPart *p : reportParts_) {
      graphs += p->graphs.size();
      nodes += p->nodes.size();
      targets += p->targets.size();
    }
    graphs_.reserve(graphs);
    nodes_.reserve(nodes);
    targets_.reserve(targets);
    for (ReportPart *p : reportParts_) {
      for (Graph g : p->graphs) {
        g.first += nodes_.size();
        g.target += targets_.size();
        graphs_.push_back(g);
      }
      nodes_.insert(nodes_.end(), p->nodes.begin(), p->nodes.end());
      targets_.insert(targets_.end(), p->targets.begin(), p->targets.end());
      delete p;
    }
    reportParts_.clear();
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

size_t FastTargetNodes(const FastEngine *e) { return e->supRow.size(); }

namespace {

// Whether no value is an infinity or not a number (all exponent bits set), in one pass the
// compiler vectorises.
bool AllFinite(const float *v, size_t n) {
  uint32_t special = 0;
  for (size_t k = 0; k < n; k++) {
    uint32_t bits;
    memcpy(&bits, v + k, sizeof bits);
    special |= (uint32_t)((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

struct TargetOutputsJob {
  FastEngine *e;
  float *out;
  std::atomic<bool> finite{true};
};

// Runs the chunks claimed by one thread: every unit at every node (the check of the results
// covers them all), then the outputs at the chunk's nodes with targets.
void TargetOutputsWork(void *ctx, int t) {
  TargetOutputsJob *job = (TargetOutputsJob *)ctx;
  FastEngine *e = job->e;
  const size_t S = (size_t)e->plan.stride, nOut = e->outSlot.size();
  const int n = (int)e->chunks.size();
  for (int c = e->next.fetch_add(1); c < n; c = e->next.fetch_add(1)) {
    const FastChunk &chunk = e->chunks[(size_t)c];
    FastChunkView v = ChunkView(e, chunk, t);
    v.outputsAtTargetsOnly = false;
    e->kernels->forward(e->plan.view, v);
    if (!AllFinite(v.X, (size_t)chunk.rows * S)) job->finite.store(false);
    float *out = job->out + (size_t)chunk.supBegin * nOut;
    for (int j = 0; j < chunk.nSup; j++, out += nOut) {
      const float *row = v.X + (size_t)v.supRow[j] * S;
      for (size_t k = 0; k < nOut; k++) out[k] = row[e->outSlot[k]];
    }
  }
}

}  // namespace

bool FastForwardAtTargets(FastEngine *e, float *out) {
  LoadParameters(&e->plan, e->net->parameter);
  e->next.store(0);
  TargetOutputsJob job;
  job.e = e;
  job.out = out;
  if (e->pool != nullptr)
    e->pool->Run(TargetOutputsWork, &job);
  else
    TargetOutputsWork(&job, 0);
  return job.finite.load();
}
