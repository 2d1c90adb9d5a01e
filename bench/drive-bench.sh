#!/usr/bin/env bash
# The drive benchmark: one murkdrv over one tmpfs "server", with three shares
# on it as drives of that daemon: PLAIN (not registered: the pass-through of
# the same mount code), AES and BF (initialised and active). Runs the
# workloads of murk_bench_drive on the raw tmpfs directory and on the three
# drives, interleaved over several rounds, and prints medians, ratios to the
# pass-through and to the reference figures below, and the daemon's peak
# memory during each workload; before that, the fresh daemon's peak memory
# while files of 16 MiB to 4 GiB are written and read. Needs root and
# /dev/fuse. Everything lives below one temporary directory that is removed
# at the end, mounts included.
#
#   bench/drive-bench.sh [BIN_DIR] [murk_bench_drive options...]
#       e.g. bench/drive-bench.sh build/bin --rounds 3
#
# MURK_BENCH_PATHS narrows the paths (default "raw pass-through aes blowfish").
#
# The reference row is gocryptfs, the encrypting file system users would pick
# instead, as measured on this kind of machine (medians) and given to us: it
# is not run here, as we do not run other encryption products on our
# machines. 1 MiB write/read and 4 KiB write/read in MB/s, then create, ls -l
# and delete of 5,000 files of 4 KiB in seconds. MURK_BENCH_REFERENCE
# replaces it ("label=v,v,v,v,v,v,v").
set -euo pipefail

bin_dir=build/bin
if [[ $# -gt 0 && $1 != --* ]]; then bin_dir=$1; shift; fi
bin_dir=$(cd "$bin_dir" && pwd)
REFERENCE=${MURK_BENCH_REFERENCE:-gocryptfs=480,1028,71,897,0.99,0.41,0.47}

if [[ $(id -u) -ne 0 ]]; then
  echo "drive-bench: mounts a tmpfs and drives and drops the page cache: run as root" >&2
  exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/drive-sandbox.sh"
murk_sandbox drive-bench 8g
mkdir -p "$srv/raw"

# This machine hands freed memory back to its host: touch what the runs will
# use first, so the first path does not pay for getting it.
echo "Touching memory..."
for _ in 1 2; do
  dd if=/dev/zero of="$srv/touch" bs=1M count=3072 status=none
  rm -f "$srv/touch"
done

murk_start_murkdrv "$bin_dir"
murk_connect "$bin_dir" BENCH bench-password P:PLAIN A:AES:aes B:BF:blowfish
murkvale=$bin_dir/murkvale
user=$(id -un)
"$murkvale" status

drives=$MURK_DRIVES/$user
# The daemon's memory against file size, starting from a fresh daemon: the
# peak while writing and reading one file of each size through the AES drive.
if [[ -z ${MURK_BENCH_PATHS:-} || " $MURK_BENCH_PATHS " == *" aes "* ]]; then
  echo
  echo "Peak resident memory of the fresh daemon, one file of each size written and read (AES, 1 MiB requests):"
  for mib in 16 256 1024 4096; do
    peak=$("$bin_dir/murk_bench_drive" --daemon "$drv_pid" --rounds 1 --large-mib "$mib" --workloads 1m \
      aes="$drives/A" 2>/dev/null | awk '/^Peak resident/ { on = 1; next } on && $1 == "aes" { print $3 }')
    printf '  %5d MiB file: %s KiB\n' "$mib" "$peak"
  done
fi

echo
paths=()
for p in raw="$srv/raw" pass-through="$drives/P" aes="$drives/A" blowfish="$drives/B"; do
  [[ " ${MURK_BENCH_PATHS:-raw pass-through aes blowfish} " == *" ${p%%=*} "* ]] && paths+=("$p")
done
"$bin_dir/murk_bench_drive" --daemon "$drv_pid" --base pass-through --reference "$REFERENCE" "$@" "${paths[@]}"
