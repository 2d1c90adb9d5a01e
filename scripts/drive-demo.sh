#!/usr/bin/env bash
# The main job: an encrypted network drive on this machine. Starts murkdrv
# with its run, configuration and drives directories below one local
# directory, maps a local directory as the server share \\LOCALHOST\DEMO,
# connects drive M: to it, initialises the share (first run only) and
# activates it, then leaves the decrypted drive mounted until Ctrl+C (or
# MURK_DEMO_SECONDS seconds) and stops everything.
#
#   scripts/drive-demo.sh [BIN_DIR]      (default build/bin)
#
# MURK_DEMO_ROOT      where everything lives (default ./demo-run)
# MURK_DEMO_PASSWORD  the share's password for unattended runs (else asked)
# MURK_DEMO_SECONDS   stop after this many seconds instead of waiting for Ctrl+C
set -euo pipefail

bin_dir=${1:-build/bin}
murkvale=$(cd "$bin_dir" && pwd)/murkvale
murkdrv=$(cd "$bin_dir" && pwd)/murkdrv
if [[ $(id -u) -ne 0 ]]; then
  echo "drive-demo: murkdrv mounts drives and serves the driver's control device: run as root" >&2
  exit 1
fi
if [[ -n ${MURK_DEMO_SECONDS:-} && ! $MURK_DEMO_SECONDS =~ ^[0-9]+$ ]]; then
  echo "drive-demo: MURK_DEMO_SECONDS must be a number of seconds" >&2
  exit 2
fi
if [[ -z ${MURK_DEMO_PASSWORD:-} && ! -t 0 ]] && ! { : </dev/tty; } 2>/dev/null; then
  echo "drive-demo: no terminal to ask for the password on: set MURK_DEMO_PASSWORD" >&2
  exit 2
fi

root=${MURK_DEMO_ROOT:-$PWD/demo-run}
mkdir -p "$root"
root=$(cd "$root" && pwd)
export MURK_RUNDIR=$root/run MURK_ETCDIR=$root/etc MURK_DRIVES=$root/drives
export XDG_CONFIG_HOME=$root/config
server=$root/server/DEMO
mkdir -p "$MURK_ETCDIR" "$XDG_CONFIG_HOME" "$server"
user=$(id -un)
drive=$MURK_DRIVES/$user/M
log=$root/murkdrv.log

drv_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $drv_pid ]] && kill -0 "$drv_pid" 2>/dev/null; then
    echo
    echo "Stopping: disconnecting M: and stopping murkdrv..."
    "$murkvale" net use M: /delete >/dev/null 2>&1 || true
    kill -TERM "$drv_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$drv_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$drv_pid" 2>/dev/null; then
      kill -KILL "$drv_pid" 2>/dev/null || true
    fi
    wait "$drv_pid" 2>/dev/null || true
  fi
  if grep -q " $drive " /proc/self/mounts 2>/dev/null; then
    umount -l "$drive" 2>/dev/null || true
  fi
  echo "Stopped. The cipher text stays in $server."
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -S $MURK_RUNDIR/redirector ]] && "$murkvale" net use >/dev/null 2>&1; then
  echo "drive-demo: a murkdrv already serves $MURK_RUNDIR; stop it first" >&2
  exit 1
fi

echo "Starting murkdrv (log: $log)..."
"$murkdrv" >"$log" 2>&1 &
drv_pid=$!
for _ in $(seq 100); do
  [[ -S $MURK_RUNDIR/redirector && -S $MURK_RUNDIR/TavQrv ]] && break
  kill -0 "$drv_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[[ -S $MURK_RUNDIR/redirector ]] || { echo "drive-demo: murkdrv did not come up" >&2; exit 1; }

"$murkvale" net map '\\LOCALHOST\DEMO' "$server" >/dev/null
"$murkvale" net use M: '\\LOCALHOST\DEMO' >/dev/null

# The password goes to murkvale on a pipe, never on a command line.
with_password() {
  if [[ -n ${MURK_DEMO_PASSWORD:-} ]]; then
    printf '%s\n' "$MURK_DEMO_PASSWORD" | "$@" --password-file -
  else
    "$@"
  fi
}

if [[ ! -e "$server/.murk.ini " && ! -e "$server/.murk.ini" ]]; then
  echo "Initialising the share \\\\LOCALHOST\\DEMO (choose its password, at most 19 characters)..."
  with_password "$murkvale" share init M: --alg aes --yes
else
  echo "The share \\\\LOCALHOST\\DEMO is initialised already: give its password."
fi
with_password "$murkvale" activate M:

if [[ ! -e $drive/welcome.txt ]]; then
  printf 'Welcome to the Murkvale demo drive.\nThis text is stored encrypted on the server share.\n' \
    >"$drive/welcome.txt"
fi

cat <<TEXT

  The encrypted drive M: is ready.
    Work in it here (plain text):    $drive
    The cipher text lands here:      $server
    (the server share \\\\LOCALHOST\\DEMO; files carry a 512-byte header, then cipher text)

  Look at both, for example:
    cat $drive/welcome.txt
    $murkvale xray "$server/welcome.txt"
    $murkvale decrypt-file --share "$server" "$server/welcome.txt" -o /tmp/welcome.txt
  The drive's state (in another shell):
    MURK_RUNDIR=$MURK_RUNDIR $murkvale status

TEXT
"$murkvale" status
if [[ -n ${MURK_DEMO_SECONDS:-} ]]; then
  echo "Stopping in $MURK_DEMO_SECONDS seconds."
  end=$((SECONDS + MURK_DEMO_SECONDS))
  while ((SECONDS < end)); do
    kill -0 "$drv_pid" 2>/dev/null || { echo "drive-demo: murkdrv ended" >&2; exit 1; }
    sleep 1
  done
else
  echo "Press Ctrl+C to stop."
  while kill -0 "$drv_pid" 2>/dev/null; do sleep 1; done
  echo "drive-demo: murkdrv ended" >&2
  exit 1
fi
