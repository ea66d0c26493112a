#!/bin/bash
# mandelbrot-render-mpi as a Slurm batch job: one rank per node, each on
# every core Slurm gives its task. The output's folder must be on a file
# system that every node mounts (the ranks write into one file there).
#
#   sbatch scripts/mandelbrot-render-mpi.sbatch [OPTION]...
# with mandelbrot-render's options (-o FILE for the output, default
# mandelbrot.png in the folder sbatch was run from).
#SBATCH --job-name=mandelbrot-render-mpi
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=16
#SBATCH --time=00:30:00
#SBATCH --output=mandelbrot-render-mpi-%j.log
set -eu
cd "$SLURM_SUBMIT_DIR"
# Open MPI's mpirun takes the nodes from Slurm and starts the ranks through
# it; -q leaves the one-line report of a failure alone on stderr, and each
# rank's threads may use all of its task's cores.
exec mpirun -q --map-by ppr:1:node --bind-to none \
  mandelbrot-render-mpi --threads "${SLURM_CPUS_PER_TASK:-1}" "$@"
