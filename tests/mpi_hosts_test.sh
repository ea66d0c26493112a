#!/bin/bash
# mandelbrot-render-mpi across three hosts: network namespaces of this
# machine on a bridge of their own, Open MPI reaching them through
# scripts/netns-agent instead of ssh. The files are mandelbrot-render's; a
# rank killed on one host, or the whole host gone, ends the job with one
# line and no file left. Needs root; every namespace, link and process it
# made is removed however it ends, and every step has a time limit.
#
# Usage: mpi_hosts_test.sh RENDER_MPI RENDER MPIRUN AGENT
set -u
render_mpi=$1 render=$2 mpirun=$3 agent=$4

if [ "$(id -u)" != 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "skipped: no ip command (Debian: iproute2)"
  exit 77
fi
tag="mbh$$"  # names of at most 15 characters, this run's own
hosts=(10.231.0.1 10.231.0.2 10.231.0.3)
work=$(mktemp -d /tmp/mandelbrot-hosts-XXXXXX)

cleanup() {
  for i in 1 2 3; do
    pids=$(ip netns pids "$tag-$i" 2>/dev/null)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    ip netns del "$tag-$i" 2>/dev/null
  done
  ip link del "${tag}br" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A machine that cannot make them (a container without the capability, a
# kernel without them) skips, saying which step failed and why.
set_up() {
  local why
  if ! why=$("$@" 2>&1); then
    echo "skipped: '$*' failed: $why"
    exit 77
  fi
}
# Without STP (the default) a port forwards as soon as it is up.
set_up ip link add "${tag}br" type bridge
ip link set "${tag}br" up
: >"$work/hosts"
: >"$work/hostfile"
for i in 1 2 3; do
  ns="$tag-$i"
  set_up ip netns add "$ns"
  set_up ip link add "${tag}v$i" type veth peer name "${tag}p$i"
  ip link set "${tag}p$i" netns "$ns"
  ip link set "${tag}v$i" master "${tag}br" up
  ip -n "$ns" addr add "${hosts[i - 1]}/24" dev "${tag}p$i"
  ip -n "$ns" link set "${tag}p$i" up
  ip -n "$ns" link set lo up
  echo "${hosts[i - 1]} $ns" >>"$work/hosts"
  echo "${hosts[i - 1]} slots=2" >>"$work/hostfile"
done
# Entering one needs "/" to be a mount point, which a chroot's is not.
set_up ip netns exec "$tag-1" true
export MANDELBROT_NETNS_HOSTS="$work/hosts"
# TCP alone on the bridge: the hosts share this machine's /dev/shm, which a
# shared-memory transport would take for one host's.
job() {
  timeout "$1" ip netns exec "$tag-1" "$mpirun" -q --allow-run-as-root \
    --hostfile "$work/hostfile" -n 6 --bind-to none \
    --mca plm_rsh_agent "$agent" \
    --mca oob_tcp_if_include 10.231.0.0/24 \
    --mca btl_tcp_if_include 10.231.0.0/24 --mca btl self,tcp \
    "$render_mpi" "${@:2}"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Processes of the job still running on any host, after a grace of 5 s
# for them to end once mpirun has.
left_running() {
  local left
  for _ in $(seq 50); do
    left=$(for i in 1 2 3; do ip netns pids "$tag-$i"; done)
    [ -z "$left" ] && return 1
    sleep 0.1
  done
  echo $left
}

# Every rank on its own host's address, and the files mandelbrot-render's.
view=(-w 1200 -H 901 -c -0.7436,0.1318 -z 20000 -i 1500)
for format in png ppm npy; do
  timeout 60 "$render" "${view[@]}" -f "$format" -o "$work/plain.$format"
  begun=$(date +%s.%N)
  job 120 "${view[@]}" -t 2 -o "$work/hosts.$format" 2>"$work/err"
  status=$?
  took=$(awk -v a="$begun" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  if [ $status != 0 ] || [ -s "$work/err" ]; then
    fail "$format: status $status, $(cat "$work/err")"
  elif ! cmp -s "$work/plain.$format" "$work/hosts.$format"; then
    fail "$format: the file differs from mandelbrot-render's"
  elif left=$(left_running); then
    fail "$format: processes left running: $left"
  else
    echo "ok: $format across 3 hosts, 6 ranks, in $took s"
  fi
done

# The ranks of host 3: rank processes in its namespace.
ranks_on_3() {
  for pid in $(ip netns pids "$tag-3"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
      grep -q '^OMPI_COMM_WORLD_RANK=' && echo "$pid"
  done
}

# A render that outlasts the test, as in the single-machine tests.
endless=(-w 64 -H 64 -z 32 -i 9223372036854775807 -t 2)
line='^mandelbrot-render-mpi: rank [0-9]+ stopped by SIGTERM before the image was complete; the unfinished file is removed$'
for what in rank host; do
  out="$work/$what/keep.png"
  mkdir -p "$work/$what"
  printf 'the old image' >"$out"
  job 60 "${endless[@]}" -o "$out" 2>"$work/err" &
  launched=$!
  victims=""
  for _ in $(seq 150); do
    victims=$(ranks_on_3)
    if [ -n "$victims" ] && ls -A "$work/$what" | grep -q '\.tmp$'; then break; fi
    sleep 0.1
  done
  if [ -z "$victims" ]; then
    fail "$what: no rank started on host 3"
    kill -9 $(ip netns pids "$tag-1") 2>/dev/null
    wait "$launched"
    continue
  fi
  # Under way, the first round's connections made: Open MPI reports a
  # peer lost in the middle of making one on a line of its own.
  sleep 1
  if [ "$what" = rank ]; then
    kill -9 $(echo "$victims" | head -n 1)
  else
    # The host goes: its daemon and every process of it at once.
    kill -9 $(ip netns pids "$tag-3")
  fi
  wait "$launched"
  status=$?
  err=$(cat "$work/err")
  if [ $status = 0 ] || [ $status = 124 ]; then
    fail "host 3's $what killed: status $status"
  elif [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] || ! [[ $err =~ $line ]]; then
    fail "host 3's $what killed: stderr is not the one line: $err"
  elif [ "$(ls -A "$work/$what")" != keep.png ] ||
    [ "$(cat "$out")" != "the old image" ]; then
    fail "host 3's $what killed: the folder holds $(ls -A "$work/$what")"
  elif left=$(left_running); then
    fail "host 3's $what killed: processes left running: $left"
  else
    echo "ok: host 3's $what killed ends the job with: $err"
  fi
done

echo "$((5 - failures)) passed, $failures failed"
[ $failures = 0 ]
