#!/usr/bin/env bash
# mandelbrot-render-mpi against mandelbrot-render on the same cores, as
# whole processes side by side: an 8000 x 6000 PNG of a boundary view at
# 5000 iterations, on 1, 2, 4 and 8 cores (taskset), as 1, 2 or 4 ranks of
# mpirun times threads per rank. Rounds alternate between the runs; medians
# are printed with each run's efficiency, mandelbrot-render's median time
# on its cores over its own, and whether every file is the same. A 1 x 1
# image gives mpirun's own start and end, which every run pays.
#
#   bench/mpi_scaling.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-5}
render=$build/mandelbrot-render
render_mpi=$build/mandelbrot-render-mpi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

view=(-w 8000 -H 6000 -c -0.7436,0.1318 -z 20000 -i 5000)
# cores:ranks:threads; ranks 0 is mandelbrot-render itself.
runs=(1:0:1 1:1:1 2:0:2 2:2:1 2:1:2 4:0:4 4:4:1 4:2:2 4:1:4
      8:0:8 8:4:2 8:2:4 8:1:8)

# run LABEL CORES RANKS THREADS ARGS...: one timed run, its file's sum kept.
run() {
  local label=$1 cores=$2 ranks=$3 threads=$4
  shift 4
  local pin=(taskset -c "0-$((cores - 1))")
  local start end
  start=$(date +%s.%N)
  if [ "$ranks" = 0 ]; then
    "${pin[@]}" "$render" "$@" -t "$threads" -o "$work/image.png"
  else
    "${pin[@]}" mpirun -q -n "$ranks" --oversubscribe --allow-run-as-root \
      --bind-to none "$render_mpi" "$@" -t "$threads" -o "$work/image.png"
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' \
    >>"$work/$label.runs"
  sha256sum <"$work/image.png" | cut -c1-16 >"$work/$label.sum"
  rm -f "$work/image.png"
}

label() { [ "$2" = 0 ] && echo "render-c$1" || echo "mpi-c$1-n$2-t$3"; }

# A shared machine's load changes every figure: it is printed with them.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for spec in "${runs[@]}"; do
    IFS=: read -r cores ranks threads <<<"$spec"
    run "$(label "$cores" "$ranks" "$threads")" "$cores" "$ranks" "$threads" \
      "${view[@]}"
  done
  for ranks in 1 2 4; do
    run "start-n$ranks" 4 "$ranks" 1 -w 1 -H 1
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
reference=$(cat "$work/render-c1.sum")
printf '%-18s %6s %6s %8s %9s %11s %s\n' run cores ranks threads "median s" \
  efficiency "same file"
for spec in "${runs[@]}"; do
  IFS=: read -r cores ranks threads <<<"$spec"
  name=$(label "$cores" "$ranks" "$threads")
  seconds=$(median <"$work/$name.runs")
  base=$(median <"$work/render-c$cores.runs")
  same=$([ "$(cat "$work/$name.sum")" = "$reference" ] && echo yes || echo NO)
  printf '%-18s %6s %6s %8s %9.3f %11.2f %s\n' "$name" "$cores" "$ranks" \
    "$threads" "$seconds" "$(awk -v a="$base" -v b="$seconds" 'BEGIN { print a / b }')" "$same"
done
for ranks in 1 2 4; do
  printf '%-18s %6s %6s %8s %9.3f\n' "start-n$ranks" 4 "$ranks" 1 \
    "$(median <"$work/start-n$ranks.runs")"
done
