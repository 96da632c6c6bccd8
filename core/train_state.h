// The saved state of a training run: everything the loops carry from one epoch to the
// next, written beside a safety copy and beside the network of a stop, and read back so
// that the resumed run goes on exactly as the run would have gone on without the stop:
// the same cost log lines, the same networks.
//
// The file is text: a magic line, the version, the identities of what must be the same in
// the resumed run (the network's shape, the graph files, the options that steer training),
// the loop's scalars, its vectors as the bit patterns of their floats, and a checksum of
// everything before it.
#ifndef VELK_TRAIN_STATE_H
#define VELK_TRAIN_STATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "doag.h"
#include "fast_cache.h"  // FileDigest, CacheHash
#include "network.h"

// Where in its epoch the saved run stood, and so where the resumed loop picks up.
enum ResumeStage {
  kStageNone = 0,    // no state (a failed run, the re-initialisation search)
  kStageRetake = 1,  // a rejected epoch: its step is retaken with the lowered rate
  kStageTail = 2,    // an accepted epoch after its stop tests: the rate grows, the safety copy
  kStageScript = 3,  // after the safety copy: the script, then the poll of the signals
  kStageStep = 4,    // after the poll: the step of the accepted epoch
};

// What a resumed run must share with the saved one.
struct StateIdentity {
  uint64_t network = 0;           // NetworkShapeHash
  FileDigest graphs, validation;  // validation: zero without a validation set
  std::string options;            // "name=value" words, in a fixed order
};

struct TrainState {
  int online = 0;  // the loop: 0 batch, 1 online
  int stage = kStageNone;
  int epoch = 0;
  float cost = 0, old = 0;  // this epoch's cost; the last accepted cost (batch)
  int costRose = 0;
  float rate = 0, inc = 0, dec = 0, bonus = 0;  // as adapted, or changed in the menu
  uint64_t rng = 0;                             // drand48's state, 48 bits
  int toggle = 0, safety0 = 0, safety1 = 0;     // the safety copies' toggle and those written
  // Validation: the figures of the last one and of the best so far.
  int haveBest = 0, stale = 0, bestEpoch = 0;
  float best = 0, accuracy = 0, second = 0;
  int haveGood = 0;
  uint64_t logSize = 0, logHash = 0;  // the cost log as it was: its length and content hash
  long adamSteps = 0;
  std::vector<float> parameter, oldParameter, g, oldG, lastStep, good, bestParameters;
  std::vector<float> step, prevG, change, m, v;  // the rules' memory (iRprop+, Adam)
  std::vector<int> order;  // online: the graphs' order, as indices into the order loaded
};

// A hash of what the saved vectors depend on: the units, their connections, the initial
// state and the outputs (the parameters' values aside). Taken once the network is linked.
uint64_t NetworkShapeHash(const NETWORK *net);

// The state file beside a network file: its name with ".state" for ".net".
std::string StatePath(const std::string &networkFile);

// The checksum of a state's text: of every byte before the checksum line, which ends the
// file as "checksum " and 16 hexadecimal digits.
uint64_t StateChecksum(const char *text, size_t n);

// Writes the state file through a whole-file replacement; false with errno on failure.
bool WriteTrainState(const char *path, const StateIdentity &id, const TrainState &s);

// Reads and checks a state file: the magic line, the version, the checksum, every field,
// the vector sizes (nParameters, nGraphs) and the identity. False with the reason, which
// names the file, in *why.
bool ReadTrainState(const char *path, const StateIdentity &id, int nParameters, int nGraphs, TrainState *s,
                    std::string *why);

// The content hash of the cost log, added to line by line as the loops write it.
const uint64_t kLogHashStart = 0xcbf29ce484222325ULL;
uint64_t LogHashAdd(uint64_t hash, const void *data, size_t n);

// For a resumed run: the cost log must begin with the bytes it held when the state was
// saved; it is cut back to them, so that the resumed run's lines follow. False with the
// reason in *why.
bool ResumeCostLog(const char *log, uint64_t size, uint64_t hash, std::string *why);

// ---- The loops' side (train.cpp) -----------------------------------------------------------
// With an identity, every safety copy and every stop a run can be resumed from also writes
// the state beside its network; null: no state is written. The identity must outlive the
// loop.
void SetCheckpointing(const StateIdentity *id);
// The state the next loop starts from instead of epoch 0 (null: none); it must outlive the
// loop's start.
void SetResumeState(const TrainState *s);

#endif
