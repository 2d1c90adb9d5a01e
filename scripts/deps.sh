# Installs the Debian packages the build, the tests and the benchmarks need,
# when any is missing. Sourced by run.sh and test.sh.
MURK_PACKAGES=(
  build-essential cmake g++ pkg-config
  clang libclang-rt-14-dev            # libFuzzer and the sanitizer runtimes
  libgtest-dev libgmock-dev libbenchmark-dev
  libgcrypt20-dev libssl-dev          # reference ciphers for the benchmarks
  libfuse3-dev fuse3                  # drive mounts
  sqlite3 rsync                       # tests: common tools on an encrypted share
  fio stress-ng                       # tests and benchmarks: outside tools on drives
  samba smbclient smbnetfs            # tests: a real network share on loopback
  python3
)

murk_install_deps() {
  local missing=()
  local p
  for p in "${MURK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

murk_build() {  # murk_build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}
