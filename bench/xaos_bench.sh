#!/usr/bin/env bash
# mandelbrot-render against Debian's XaoS 4.2.1 on one view, one thread
# each, whole processes side by side: the 4000 x 3000 image centred at
# -0.7436 + 0.1318i, 10,000 pixels per unit (0.4 x 0.3 of the plane), 5,000
# iterations, as a PNG. XaoS renders it with its most exact settings:
# periodicity checking off, solid guessing off (range 0). Rounds alternate
# between the two; medians of the wall-clock seconds and their ratio are
# printed. XaoS's own escape radius is its default, ours 32.
#
#   bench/xaos_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
render=${1:-build/release}/mandelbrot-render
rounds=${2:-5}
command -v xaos >/dev/null || {
  echo "xaos_bench.sh: xaos: not installed (apt-get install xaos)" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# XaoS takes the view as its centre and its width and height in the plane.
cat >"$work/view.xaf" <<'EOF'
(initstate)
(maxiter 5000)
(periodicity #f)
(range 0)
(view -0.7436 0.1318 0.4 0.3)
(usleep 1000)
EOF

# seconds COMMAND...: the wall-clock seconds of one run.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

ours() {
  "$render" -w 4000 -H 3000 -c -0.7436,0.1318 -z 10000 -i 5000 -t 1 \
    -o "$work/ours.png"
}

theirs() {
  (cd "$work" && QT_QPA_PLATFORM=offscreen xaos -threads 1 -render view.xaf \
    -size 4000x3000 -basename xaos)
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  seconds ours >>"$work/ours.runs"
  seconds theirs >>"$work/xaos.runs"
  rm -f "$work"/xaos*.png
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
o=$(median <"$work/ours.runs")
x=$(median <"$work/xaos.runs")
printf 'mandelbrot-render: %.3f s (runs: %s)\n' "$o" "$(tr '\n' ' ' <"$work/ours.runs")"
printf 'xaos:              %.3f s (runs: %s)\n' "$x" "$(tr '\n' ' ' <"$work/xaos.runs")"
awk -v x="$x" -v o="$o" 'BEGIN { printf "xaos / ours: %.2f (target 3)\n", x / o }'
