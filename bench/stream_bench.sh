#!/usr/bin/env bash
# mandelbrot-render as whole processes, side by side: elapsed seconds and
# peak resident memory (/usr/bin/time -f "%e %M") for each thread count, of
# an 8000 x 6000 PNG at 5000 iterations, the same as PPM on all cores, a
# 1 x 5,000,000 PNG and a 5,000,000 x 1 one. Rounds alternate between the runs; medians are printed,
# and whether each image's file is the same for every thread count.
#
#   bench/stream_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
render=${1:-build/release}/mandelbrot-render
rounds=${2:-3}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

big=(--width 8000 --height 6000 --zoom 2000 --max-iterations 5000)
tall=(--width 1 --height 5000000)
wide=(--width 5000000 --height 1 --zoom 1000000)
threads=(1 2 4 8 "$cores")

# run LABEL ARGS...: one timed run, its figures and file checksum kept.
run() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$render" "$@" \
    --output "$work/image" >/dev/null
  cat "$work/time" >>"$work/$label.runs"
  stat -c %s "$work/image" >"$work/$label.size"
  sha256sum <"$work/image" | cut -c1-16 >"$work/$label.sum"
  rm -f "$work/image"
}

# A shared machine's load changes every figure: it is printed with them.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for t in "${threads[@]}"; do
    run "png-t$t" "${big[@]}" --format png --threads "$t"
  done
  run "ppm-t$cores" "${big[@]}" --format ppm --threads "$cores"
  for t in "${threads[@]}"; do
    run "tall-t$t" "${tall[@]}" --format png --threads "$t"
  done
  for t in "${threads[@]}"; do
    run "wide-t$t" "${wide[@]}" --format png --threads "$t"
  done
done

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '%-34s %9s %12s %14s %s\n' run "median s" "peak RSS KB" bytes sha256
report() {
  local label=$1 what=$2
  printf '%-34s %9s %12s %14s %s\n' "$what" \
    "$(cut -d' ' -f1 "$work/$label.runs" | median)" \
    "$(cut -d' ' -f2 "$work/$label.runs" | median)" \
    "$(cat "$work/$label.size")" "$(cat "$work/$label.sum")"
}
for t in "${threads[@]}"; do report "png-t$t" "8000x6000 PNG, $t threads"; done
report "ppm-t$cores" "8000x6000 PPM, $cores threads"
for t in "${threads[@]}"; do report "tall-t$t" "1x5000000 PNG, $t threads"; done
for t in "${threads[@]}"; do report "wide-t$t" "5000000x1 PNG, $t threads"; done
