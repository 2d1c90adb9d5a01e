#!/usr/bin/env bash
# POSIX locks through drives against the raw directory: stress-ng's lockf
# stressor (blocking locks, contended: each worker and a child of its own
# take up to 1024 small locks at random places of one file), the same with
# non-blocking locks, and its fcntl stressor (every fcntl lock command,
# uncontended). One murkdrv over one tmpfs "server": the raw directory, a
# plain drive (share not registered) and an active AES drive, each measured
# in the same run, interleaved over the rounds. Prints the median ops/s of
# each path and its ratio to the raw directory. Needs root, /dev/fuse and
# stress-ng; everything lives below one temporary directory that is removed
# at the end, mounts included.
#
#   bench/lock-bench.sh [BIN_DIR] [SECONDS_PER_RUN] [ROUNDS]     (build/bin 5 3)
#
# MURK_LOCK_BENCH_WORKERS sets the stress-ng workers (default 2).
set -euo pipefail

bin_dir=${1:-build/bin}
seconds=${2:-5}
rounds=${3:-3}
workers=${MURK_LOCK_BENCH_WORKERS:-2}
bin_dir=$(cd "$bin_dir" && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "lock-bench: mounts a tmpfs and drives: run as root" >&2
  exit 1
fi
command -v stress-ng >/dev/null || { echo "lock-bench: stress-ng is missing (scripts/deps.sh)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/drive-sandbox.sh"
murk_sandbox lock-bench 256m
mkdir -p "$srv/raw"
murk_start_murkdrv "$bin_dir"
murk_connect "$bin_dir" BENCH bench-password P:PLAIN A:AES:aes

# One stress-ng run in DIR; its bogo ops per second (real time).
run() {  # run DIR STRESSOR [options...]
  local dir=$1 stressor=$2
  shift 2
  local out
  out=$(timeout -k 5 $((seconds + 60)) stress-ng --"$stressor" "$workers" "$@" -t "${seconds}s" \
    --temp-path "$dir" --metrics-brief 2>&1) || { echo "$out" >&2; echo 0; return; }
  awk -v s="$stressor" '$4 == s { print $9; found = 1 } END { if (!found) print 0 }' <<<"$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

paths=(raw="$srv/raw" plain="$drives/P" aes="$drives/A")
workloads=("lockf" "lockf --lockf-nonblock" "fcntl")
declare -A results
echo "stress-ng, $workers workers, ${seconds} s per run, $rounds rounds (median ops/s, ratio to raw)"
for ((r = 1; r <= rounds; r++)); do
  for w in "${workloads[@]}"; do
    for p in "${paths[@]}"; do
      # shellcheck disable=SC2086
      results["$w|${p%%=*}"]+="$(run "${p#*=}" $w) "
    done
  done
done
printf '%-24s %12s %12s %12s %10s %10s\n' workload raw plain aes plain/raw aes/raw
for w in "${workloads[@]}"; do
  raw=$(tr ' ' '\n' <<<"${results["$w|raw"]}" | grep . | median)
  plain=$(tr ' ' '\n' <<<"${results["$w|plain"]}" | grep . | median)
  aes=$(tr ' ' '\n' <<<"${results["$w|aes"]}" | grep . | median)
  awk -v w="$w" -v r="$raw" -v p="$plain" -v a="$aes" '
    function ratio(x) { return (x > 0) ? sprintf("1/%.1f", r / x) : "stalled" }
    BEGIN { printf "%-24s %12.0f %12.0f %12.0f %10s %10s\n", w, r, p, a, ratio(p), ratio(a) }'
done
