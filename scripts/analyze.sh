#!/usr/bin/env bash
# Static analysis of src/: cppcheck and clang-tidy over the compile commands
# of a build folder (made with scripts/build.sh).
#
# usage: scripts/analyze.sh [BUILD_DIR]   (default build/; ZR_JOBS=N: N jobs, default 2)
#
# Prints each finding as FILE:LINE: ... and exits 0 when there is none, 1
# when there are findings, 2 on a usage error or a missing tool or build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
case ${1:-} in -h | --help) sed -n '5p' "$0" | sed 's/^# //'; exit 0 ;; esac
[ $# -le 1 ] || { echo "usage: scripts/analyze.sh [BUILD_DIR]" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "analyze: no $build/compile_commands.json (scripts/build.sh $build first)" >&2; exit 2; }
for tool in cppcheck run-clang-tidy python3; do
    command -v "$tool" >/dev/null || { echo "analyze: $tool is not installed (apt install cppcheck clang-tidy)" >&2; exit 2; }
done
jobs=${ZR_JOBS:-2}
work=$(mktemp -d /tmp/zranalyze.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The sources of src/, each once (a file built into two targets is one).
python3 - "$build/compile_commands.json" "$top/src/" "$work/compile_commands.json" <<'PY'
import json, sys
seen, out = set(), []
for e in json.load(open(sys.argv[1])):
    if e["file"].startswith(sys.argv[2]) and e["file"] not in seen:
        seen.add(e["file"])
        out.append(e)
json.dump(out, open(sys.argv[3], "w"))
PY
# Faults, not style: what either tool says of a real mistake.
checks='-*,bugprone-*,clang-analyzer-*,-bugprone-easily-swappable-parameters,-bugprone-narrowing-conversions'
checks+=',-bugprone-implicit-widening-of-multiplication-result,-bugprone-reserved-identifier,-bugprone-branch-clone'
checks+=',-bugprone-exception-escape,-clang-analyzer-optin.performance.Padding'
checks+=',-clang-analyzer-security.insecureAPI.strcpy'
cppcheck --project="$work/compile_commands.json" --enable=warning,portability --std=c++20 -j"$jobs" \
    --suppress=missingIncludeSystem --inline-suppr -q --template='{file}:{line}: cppcheck {severity} {id}: {message}' \
    2>"$work/cppcheck.txt" || true
run-clang-tidy -p "$work" -j "$jobs" -quiet -checks="$checks" 2>/dev/null |
    sed 's/\x1b\[[0-9;]*m//g' | grep -E '^/.*: (warning|error): ' | sort -u >"$work/tidy.txt" || true
cat "$work/cppcheck.txt" "$work/tidy.txt"
n=$(cat "$work/cppcheck.txt" "$work/tidy.txt" | wc -l)
echo "analyze: $n findings" >&2
[ "$n" -eq 0 ]
