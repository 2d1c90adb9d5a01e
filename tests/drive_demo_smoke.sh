#!/usr/bin/env bash
# The main job run unattended: scripts/drive-demo.sh with a password from the
# environment, standard input not a terminal, stopped after a few seconds.
# Checks that the drive came up encrypted and that nothing is left behind.
#   tests/drive_demo_smoke.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$1
bin_dir=$2
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: mounts drives, needs root"
  exit 77
fi
root=$(mktemp -d /tmp/murk-demo-smoke.XXXXXX)
cleanup() {
  # Only what this run made: mounts below its own directory.
  { grep -o " $root/[^ ]*" /proc/self/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf "$root"
}
trap cleanup EXIT

run() {
  MURK_DEMO_ROOT=$root MURK_DEMO_PASSWORD=smoke-test-pw MURK_DEMO_SECONDS=2 \
    timeout -k 5 120 "$source_dir/scripts/drive-demo.sh" "$bin_dir" </dev/null >"$root/out.log" 2>&1
}
fail() { echo "FAIL: $*"; cat "$root/out.log"; exit 1; }

run || fail "first run (initialises) ended with $?"
grep -q "Drive successfully initialized." "$root/out.log" || fail "no initialisation"
grep -q "Drive M: activated." "$root/out.log" || fail "no activation"
grep -q "active (AES)" "$root/out.log" || fail "status does not show the drive active"
stored=$root/server/DEMO/welcome.txt
[[ $(dd if="$stored" bs=1 skip=8 count=4 2>/dev/null) == DHCD ]] || fail "no file header on the server"
grep -q "stored encrypted" "$stored" && fail "plain text on the server"
"$bin_dir/murkvale" decrypt-file --share "$root/server/DEMO" "$stored" -o "$root/plain.txt" \
  --password-file <(printf 'smoke-test-pw\n') >/dev/null || fail "decrypt-file"
grep -q "stored encrypted" "$root/plain.txt" || fail "decrypted text differs"

run || fail "second run (already initialised) ended with $?"
grep -q "initialised already" "$root/out.log" || fail "second run initialised again"
grep -q "Drive M: activated." "$root/out.log" || fail "second run did not activate"

# A wrong password: the job fails and still stops everything.
if MURK_DEMO_ROOT=$root MURK_DEMO_PASSWORD=wrong-password MURK_DEMO_SECONDS=2 \
  timeout -k 5 120 "$source_dir/scripts/drive-demo.sh" "$bin_dir" </dev/null >"$root/out.log" 2>&1; then
  fail "a wrong password was accepted"
fi
grep -q "CFG_ERR_PW_WRONG" "$root/out.log" || fail "no CFG_ERR_PW_WRONG"

grep -q " $root/" /proc/self/mounts && fail "mounts left behind"
[[ ! -e $root/run/TavQrv && ! -e $root/run/redirector ]] || fail "sockets left behind"
echo "ok"
