#!/bin/bash
# VELKTrain on a Slurm cluster: one process per node (or per socket), each with the cores
# of its node as threads, batch training on the fast engine shared out among them. The run
# writes the same cost log and networks as one process would; process 0 writes them.
#
#   sbatch examples/cluster/train.sbatch net.net set.gph [VELKTrain options]
#
# from the directory to train in (shared by the nodes). Five minutes before the time limit
# Slurm signals this script (--signal=B:USR1@300); it sends SIGTERM to the processes, which
# stop together at the end of the epoch with SigExit.net and SigExit.state saved by
# process 0, and requeues the job. The requeued job resumes from the newest state (the
# safety copies leave one every -s epochs too, for a job that ends otherwise).
#SBATCH --job-name=velk-train
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=16
#SBATCH --time=04:00:00
#SBATCH --signal=B:USR1@300
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=velk-train.%j.log
# One process per socket instead: --ntasks-per-node=2 --cpus-per-task=8.
set -uo pipefail
usage="usage: sbatch train.sbatch NETWORK GRAPHS [VELKTrain options]"
net=${1:?$usage}
graphs=${2:?$usage}
shift 2
velktrain=${VELKTRAIN:-VELKTrain}

# A requeued job goes on from the newest saved state of the directory.
resume=()
if [ "${SLURM_RESTART_COUNT:-0}" -gt 0 ]; then
  state=$(ls -t SigExit.state temp0.state temp1.state 2>/dev/null | head -n 1)
  if [ -n "$state" ]; then
    resume=(-resume "$state")
    echo "Run $SLURM_RESTART_COUNT of job $SLURM_JOB_ID resumes from $state"
  fi
fi

requeue=0
srun --cpu-bind=cores "$velktrain" -fast -threads "${SLURM_CPUS_PER_TASK:-1}" -checkpoint \
  "${resume[@]}" "$@" "$net" "$graphs" &
step=$!
# srun passes SIGTERM on to every process of the step.
trap 'echo "Time limit near: stopping the run"; requeue=1; kill -TERM "$step"' USR1
status=0
while :; do
  wait "$step"
  status=$?
  # A wait cut short by the trap returns above 128 while srun still runs.
  kill -0 "$step" 2>/dev/null || break
done
if [ "$requeue" = 1 ] && [ -f SigExit.state ]; then
  scontrol requeue "$SLURM_JOB_ID"
fi
exit "$status"
