#!/usr/bin/env bash
# mandelbrot-zoom as whole processes, side by side: a zoom made from
# keyframes against the same zoom with every frame rendered exactly
# (--exact-frames), all cores. Rounds alternate between the two, each
# keyframe run from an empty cache; elapsed seconds and peak resident memory
# (/usr/bin/time -f "%e %M") are printed for every run, then the medians
# and their ratio.
#
# The zoom goes into a Misiurewicz point of the seahorse valley (preperiod
# 23, period 2, to 46 digits: Newton's method on z_25 = z_23 from an
# approximation), from FROM (default the whole set) to TO: a FROM near TO
# times a slice of the deep end of a long zoom.
#
#   bench/zoom_bench.sh [BUILD_DIR] [ROUNDS] [WIDTH HEIGHT SECONDS FPS TO
#                       [PRESET [FROM]]]
#
# PRESET is x264's (default medium): the encoder's time is the same in both
# runs, and a fast preset shows what the keyframes save of the rest.
set -euo pipefail
zoom=${1:-build/release}/mandelbrot-zoom
rounds=${2:-3}
width=${3:-320}
height=${4:-180}
seconds=${5:-10}
fps=${6:-30}
to=${7:-4.5e13}  # 1e12 times the whole set's 45 pixels a unit at 180 rows
preset=${8:-medium}
from=(${9:+--from "$9"})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

center=-0.7766105925997018565640395025529947493281703214,0.1346089616750281660567372702330578095411874962
args=(-c "$center" "${from[@]}" --to "$to" -w "$width" -H "$height" --duration "$seconds"
      --fps "$fps" --preset "$preset" --verbose)

# run LABEL ARGS...: one timed run from an empty cache, its figures kept.
run() {
  local label=$1
  shift
  rm -rf "$work/cache" "$work/zoom.mp4"
  /usr/bin/time -f "%e %M" -o "$work/time" "$zoom" "${args[@]}" "$@" \
    --cache "$work/cache" -o "$work/zoom.mp4" 2>"$work/err"
  printf '%-10s %s s, %s KiB; %s\n' "$label" $(cat "$work/time") \
    "$(cat "$work/err")"
  cut -d' ' -f1 "$work/time" >>"$work/$label.runs"
}

median() { sort -g "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "$width x $height, $seconds s at $fps fps, from ${9:-the whole set} to zoom $to, x264 $preset, $(nproc) cores"
# A shared machine's load changes every figure: it is printed with them.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  run keyframes
  run exact --exact-frames
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
k=$(median "$work/keyframes.runs")
e=$(median "$work/exact.runs")
echo "median: keyframes $k s, exact frames $e s, ratio $(awk -v e="$e" -v k="$k" 'BEGIN {printf "%.2f", e / k}')"
