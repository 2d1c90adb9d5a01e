#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on an embedded
# default. For now the job shows the share cipher suite at work through the
# murkvale tool: a file's bytes encrypted as an encrypted share stores them,
# one byte range decrypted on its own, and every algorithm's throughput.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
murk_install_deps
murk_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec scripts/demo.sh build/bin/murkvale
