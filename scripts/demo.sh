#!/usr/bin/env bash
# The main job (grows as the platform does): builds, then makes a private root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build" -DZR_TESTS=OFF
root=$(mktemp -d /tmp/zrdemo.XXXXXX)
echo "private root: $root"
rm -rf "$root"
