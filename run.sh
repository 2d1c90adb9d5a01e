#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on an embedded
# default: murkdrv with an encrypted demo share \\LOCALHOST\DEMO on drive M:,
# its files below ./demo-run (see scripts/drive-demo.sh), until Ctrl+C.
# MURK_DEMO_PASSWORD and MURK_DEMO_SECONDS make it run unattended. The cipher
# suite's own demonstration is scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
murk_install_deps
murk_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec scripts/drive-demo.sh build/bin
