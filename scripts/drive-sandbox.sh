# A murkdrv with drives over a tmpfs "server", for the scripts that run
# outside tools and benchmarks on drives. Sourced; needs root and /dev/fuse.
# Everything lives below one temporary directory ($root) that is removed at
# the end, whatever happened: a tool still running (its process group in
# $tool_pid), the daemon, and every mount below the root go first.
#
#   source scripts/drive-sandbox.sh
#   murk_sandbox NAME SIZE          # $root, $srv (a tmpfs of SIZE), MURK_* exported, clean-up trap
#   murk_start_murkdrv BIN_DIR [murkdrv options...]
#   murk_connect BIN_DIR SERVER PASSWORD LETTER:SHARE[:ALG]...
#                                   # \\SERVER\SHARE -> $srv/SHARE as LETTER:, initialised and
#                                   # activated with ALG when given; $drives is where they are

murk_sandbox_cleanup() {
  local status=$?
  # A second signal must not cut the clean-up short.
  trap - EXIT
  trap '' INT TERM
  if [[ -n ${tool_pid:-} ]]; then
    kill -KILL -- "-$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
  fi
  if [[ -n ${drv_pid:-} ]]; then
    kill -TERM "$drv_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$drv_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$drv_pid" 2>/dev/null || true
    wait "$drv_pid" 2>/dev/null || true
  fi
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$root"
  exit "$status"
}

murk_sandbox() {  # murk_sandbox NAME SIZE
  root=$(mktemp -d "/tmp/murk-$1.XXXXXX")
  export MURK_RUNDIR=$root/run MURK_ETCDIR=$root/etc MURK_DRIVES=$root/drives XDG_CONFIG_HOME=$root/config
  srv=$root/srv
  drv_pid=
  tool_pid=
  trap murk_sandbox_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$srv" "$MURK_ETCDIR" "$XDG_CONFIG_HOME"
  mount -t tmpfs -o "size=$2,mode=0755" "murk-$1" "$srv"
}

murk_start_murkdrv() {  # murk_start_murkdrv BIN_DIR [options...]
  local bin=$1
  shift
  "$bin/murkdrv" "$@" >"$root/murkdrv.log" 2>&1 &
  drv_pid=$!
  for _ in $(seq 100); do
    [[ -S $MURK_RUNDIR/redirector && -S $MURK_RUNDIR/TavQrv ]] && return 0
    kill -0 "$drv_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "murkdrv did not come up:" >&2
  cat "$root/murkdrv.log" >&2
  exit 1
}

murk_connect() {  # murk_connect BIN_DIR SERVER PASSWORD LETTER:SHARE[:ALG]...
  local murkvale=$1/murkvale server=$2 password=$3
  shift 3
  local spec letter share alg
  for spec in "$@"; do
    IFS=: read -r letter share alg <<<"$spec"
    mkdir -p "$srv/$share"
    "$murkvale" net map "\\\\$server\\$share" "$srv/$share" >/dev/null
    "$murkvale" net use "$letter:" "\\\\$server\\$share" >/dev/null
    if [[ -n $alg ]]; then
      printf '%s\n' "$password" | "$murkvale" share init "$letter:" --alg "$alg" --yes --password-file - >/dev/null
      printf '%s\n' "$password" | "$murkvale" activate "$letter:" --password-file - >/dev/null
    fi
  done
  drives=$MURK_DRIVES/$(id -un)
}
