#!/usr/bin/env bash
# mandelbrot-render-mpi against mandelbrot-render on the same cores, as
# whole processes side by side, for two views: an 8000 x 6000 PNG of a
# boundary view at 5000 iterations, and a 400 x 300 PNG of a deep view at
# 10^30 and 5000 iterations; on 1, 2, 4 and 8 cores (taskset), as 1, 2 or 4
# ranks of mpirun times threads per rank. Rounds alternate between the
# runs; medians are printed with each run's efficiency, mandelbrot-render's
# median time on its cores over its own, and whether every file is the
# same. A 1 x 1 image gives mpirun's own start and end, which every run
# pays. The deep runs' --verbose lines give the reference orbit's time on
# rank 0 and the longest time a rank took to receive and import it; a 2 x 2
# image at 10^6 iterations inside the set gives both for a long orbit.
#
#   bench/mpi_scaling.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-5}
render=$build/mandelbrot-render
render_mpi=$build/mandelbrot-render-mpi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

views=(boundary deep)
view_boundary=(-w 8000 -H 6000 -c -0.7436,0.1318 -z 20000 -i 5000)
# Beside the copy of the set of period 415 of README's gallery.
view_deep=(-w 400 -H 300 -z 1e30 -i 5000 -c
  -0.743291890852429526218828346867043114767574001559060957987826719855395630234,0.131240552308799416730558432824187833538303261646228219412139716015597762814)
view_orbit=(-w 2 -H 2 -c -0.1,0.1 -z 1e30 -i 1000000)
# cores:ranks:threads; ranks 0 is mandelbrot-render itself.
runs=(1:0:1 1:1:1 2:0:2 2:2:1 2:1:2 4:0:4 4:4:1 4:2:2 4:1:4
      8:0:8 8:4:2 8:2:4 8:1:8)

# run LABEL CORES RANKS THREADS ARGS...: one timed run, its file's sum kept,
# and of a deep run the reference orbit's seconds and the sharing's.
run() {
  local label=$1 cores=$2 ranks=$3 threads=$4
  shift 4
  local pin=(taskset -c "0-$((cores - 1))")
  local start end
  start=$(date +%s.%N)
  if [ "$ranks" = 0 ]; then
    "${pin[@]}" "$render" "$@" -t "$threads" --verbose \
      -o "$work/image.png" 2>"$work/verbose"
  else
    "${pin[@]}" mpirun -q -n "$ranks" --oversubscribe --allow-run-as-root \
      --bind-to none "$render_mpi" "$@" -t "$threads" --verbose \
      -o "$work/image.png" 2>"$work/verbose"
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' \
    >>"$work/$label.runs"
  sed -n 's/.*reference orbit of [0-9]* steps in \([0-9.]*\) s.*/\1/p' \
    "$work/verbose" >>"$work/$label.orbit"
  sed -n 's/.* bytes sent and imported in \([0-9.]*\) s.*/\1/p' \
    "$work/verbose" >>"$work/$label.share"
  sha256sum <"$work/image.png" | cut -c1-16 >"$work/$label.sum"
  rm -f "$work/image.png"
}

label() { [ "$3" = 0 ] && echo "$1-render-c$2" || echo "$1-mpi-c$2-n$3-t$4"; }

# A shared machine's load changes every figure: it is printed with them.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for view in "${views[@]}"; do
    declare -n args="view_$view"
    for shape in "${runs[@]}"; do
      IFS=: read -r cores ranks threads <<<"$shape"
      run "$(label "$view" "$cores" "$ranks" "$threads")" "$cores" "$ranks" \
        "$threads" "${args[@]}"
    done
  done
  for ranks in 1 2 4; do
    run "start-n$ranks" 4 "$ranks" 1 -w 1 -H 1
    run "orbit-n$ranks" 4 "$ranks" 1 "${view_orbit[@]}"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '%-26s %6s %6s %8s %9s %11s %9s %s\n' run cores ranks threads \
  "median s" efficiency "same file" "orbit s, shared s"
for view in "${views[@]}"; do
  reference=$(cat "$work/$view-render-c1.sum")
  for shape in "${runs[@]}"; do
    IFS=: read -r cores ranks threads <<<"$shape"
    name=$(label "$view" "$cores" "$ranks" "$threads")
    seconds=$(median <"$work/$name.runs")
    base=$(median <"$work/$view-render-c$cores.runs")
    same=$([ "$(cat "$work/$name.sum")" = "$reference" ] && echo yes || echo NO)
    orbit=""
    [ -s "$work/$name.orbit" ] && orbit=$(median <"$work/$name.orbit")
    [ -s "$work/$name.share" ] && orbit="$orbit, $(median <"$work/$name.share")"
    printf '%-26s %6s %6s %8s %9.3f %11.2f %9s %s\n' "$name" "$cores" \
      "$ranks" "$threads" "$seconds" \
      "$(awk -v a="$base" -v b="$seconds" 'BEGIN { print a / b }')" "$same" \
      "$orbit"
  done
done
for ranks in 1 2 4; do
  printf '%-26s %6s %6s %8s %9.3f\n' "start-n$ranks" 4 "$ranks" 1 \
    "$(median <"$work/start-n$ranks.runs")"
done
for ranks in 1 2 4; do
  printf '%-26s %6s %6s %8s %9.3f %21s %s\n' "orbit-n$ranks" 4 "$ranks" 1 \
    "$(median <"$work/orbit-n$ranks.runs")" "" \
    "$(median <"$work/orbit-n$ranks.orbit"), $(median <"$work/orbit-n$ranks.share")"
done
