#!/usr/bin/env bash
# One run of a sweep over folds and seeds: trains a fresh network of seed SEED on fold
# FOLD and writes everything into runs/foldFOLD-seedSEED/. The same command runs on one
# machine under GNU parallel and on a cluster as a Slurm array task (see docs/sweeps.md).
#
#   examples/sweep/run-one.sh FOLD SEED
#
# Run it from the root of the checkout after making the folds:
#   tools/split-folds examples/trees.gph 4 -o folds/trees
# VELK_BIN (default build) is where the programs are; SWEEP_DATA (default folds/trees)
# the prefix of the fold files; SWEEP_RUNS (default runs) where the runs go.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 FOLD SEED" >&2; exit 2; }
fold=$1 seed=$2
bin=${VELK_BIN:-build}
data=${SWEEP_DATA:-folds/trees}
out=${SWEEP_RUNS:-runs}/fold$fold-seed$seed
mkdir -p "$out"
# The network for trees.gph: 3 label components, fan-out 2, classes p and n.
"$bin/VELKNetGen" -two -inputs 3 -channels 2 -states 4 -hiddens 6 -outputs 2 -usedefaults \
  -seed "$seed" -out "$out/start.net" >/dev/null
"$bin/VELKTrain" -quiet -t 0.5 -e 500 -v "0.5:5:$data.$fold.val" -dir "$out" \
  "$out/start.net" "$data.$fold.train" >"$out/train.log" 2>&1
