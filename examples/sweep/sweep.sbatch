#!/usr/bin/env bash
# The sweep of run-one.sh as a Slurm job array: 4 folds x 3 seeds = 12 tasks, one
# processor each. Submit from the root of the checkout, after making the folds and the
# directory for the job logs:
#   mkdir -p runs && sbatch examples/sweep/sweep.sbatch
#SBATCH --job-name=velk-sweep
#SBATCH --array=0-11
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=00:10:00
#SBATCH --output=runs/slurm-%A_%a.out
set -euo pipefail
folds=4
task=${SLURM_ARRAY_TASK_ID:?not running as a Slurm array task}
exec examples/sweep/run-one.sh $((task % folds + 1)) $((task / folds + 1))
