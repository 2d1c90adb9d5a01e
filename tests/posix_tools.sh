#!/usr/bin/env bash
# Outside tools on drives: fio (tests/posix_tools.fio, every block verified
# by its crc32c) and a selection of stress-ng's file stressors with
# --verify, each on a plain drive and on an active (AES) drive of one
# murkdrv, connected as users connect them (murkvale net map / net use /
# share init / activate). The server is a tmpfs below a temporary root that
# holds the daemon's run, configuration and drives directories too; mounts,
# the daemon and the tools' processes are gone at the end, whatever
# happened. Fails on any verification error or stressor failure.
#   tests/posix_tools.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin_dir=$(cd "$2" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: mounts drives, needs root"
  exit 77
fi
for tool in fio stress-ng; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/deps.sh installs it)"
    exit 77
  fi
done

# Seconds each stress-ng run takes, and the most any tool may take.
STRESS_SECONDS=${MURK_POSIX_STRESS_SECONDS:-10}
FIO_LIMIT=150
STRESS_LIMIT=$((STRESS_SECONDS + 60))

source "$source_dir/scripts/drive-sandbox.sh"
murk_sandbox posix-tools 1g
# Whatever a tool leaves in its working directory goes with the run.
cd "$root"

# Runs a tool in a process group of its own, so that a time-out or an
# interruption ends every process it started.
run_tool() {  # run_tool LIMIT LOG command...
  local limit=$1 log=$2
  shift 2
  set +e
  setsid timeout -k 10 "$limit" "$@" >"$log" 2>&1 &
  tool_pid=$!
  wait "$tool_pid"
  local rc=$?
  set -e
  tool_pid=
  return "$rc"
}

# The open stressor holds many files open at once; every one is named in
# the daemon's name cache while filtering is on.
murk_start_murkdrv "$bin_dir" --MaxNames=65536
murk_connect "$bin_dir" POSIX posix-tools-pw P:PLAIN A:AES:aes
murkvale=$bin_dir/murkvale
"$murkvale" status | grep -q "active (AES)" || { "$murkvale" status; echo "FAIL: A: is not active"; exit 1; }

# File stressors that verify what they do, small enough for a few seconds.
STRESSORS=(
  --hdd 2 --hdd-bytes 8m
  --seek 1 --seek-size 8m
  --fallocate 1 --fallocate-bytes 8m
  --readahead 1 --readahead-bytes 8m
  --lockf 2
  --dir 1 --rename 1 --dentry 1 --open 1 --open-max 2048 --link 1 --filename 1
)

failures=()
for letter in P A; do
  name=$([[ $letter == P ]] && echo "plain drive P:" || echo "active drive A: (AES)")
  dir=$drives/$letter/posix-tools
  mkdir -p "$dir"
  echo "== $name"

  start=$SECONDS
  if MURK_FIO_DIR=$dir run_tool "$FIO_LIMIT" "$root/fio-$letter.log" fio "$source_dir/tests/posix_tools.fio"; then
    echo "fio: every job verified ($((SECONDS - start)) s)"
  else
    rc=$?
    echo "fio: FAILED (exit $rc after $((SECONDS - start)) s)"
    grep -E "verify|err=|error|fio:" "$root/fio-$letter.log" | grep -v " err= 0" | head -20 || true
    failures+=("fio on $name")
  fi

  start=$SECONDS
  if run_tool "$STRESS_LIMIT" "$root/stress-$letter.log" stress-ng --temp-path "$dir" --verify \
    --timeout "${STRESS_SECONDS}s" --metrics-brief "${STRESSORS[@]}"; then
    echo "stress-ng: every stressor passed ($((SECONDS - start)) s)"
  else
    rc=$?
    echo "stress-ng: FAILED (exit $rc after $((SECONDS - start)) s)"
    grep -E "fail|error|FAIL" "$root/stress-$letter.log" | head -20 || true
    failures+=("stress-ng on $name")
  fi
  awk '$2 == "metrc:" && $5 ~ /^[0-9]+$/ { printf "  %-10s %9d bogo ops\n", $4, $5 }' "$root/stress-$letter.log"

  kill -0 "$drv_pid" 2>/dev/null || { echo "FAIL: murkdrv ended"; cat "$root/murkdrv.log"; exit 1; }
  grep -q " $drives/$letter " /proc/self/mounts || { echo "FAIL: $letter: is no longer mounted"; exit 1; }
  rm -rf "$dir"
done

if ((${#failures[@]})); then
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi
echo "ok"
