#!/usr/bin/env bash
# Configures and builds into a build folder. Usage: scripts/build.sh [DIR [cmake options...]]
# ZR_JOBS sets the number of compile jobs (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"${ZR_JOBS:-$(nproc)}"
