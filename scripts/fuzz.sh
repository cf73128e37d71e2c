#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each for SECONDS
# (default 10), up to JOBS side by side, from its seeds in
# tests/fuzz/corpus/<target>/. New inputs go into a work folder, never into
# the tree; an input that makes a target fail is kept under ARTIFACTS
# (default build-fuzz/artifacts) and the script exits 1.
#
# Usage: scripts/fuzz.sh [-j JOBS] [-b BUILD] [-w WORKDIR] [-a ARTIFACTS] [-t LIMIT] [SECONDS [TARGET...]]
#   JOBS     targets run at once (default: half the cores, at most 6)
#   BUILD    the fuzz build folder (default build-fuzz)
#   WORKDIR  where each target's corpus grows (default: a temporary folder,
#            removed at the end; give one to keep and reuse a corpus)
#   ARTIFACTS  where failing inputs are kept (default BUILD/artifacts)
#   LIMIT    seconds one input may take before it counts as a hang
#            (default 30; more on a machine that is overloaded)
#   TARGET   http_reply secure_conf lists mnttab props registration
#            pmf_request rgm_request fm_notice (default: all)
# Exit status: 0 no target failed, 1 a target failed (its log and input
# are named), 2 usage or build failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
all=(http_reply secure_conf lists mnttab props registration pmf_request rgm_request fm_notice)
cores=$(nproc)
jobs=$(( cores / 2 )); [ "$jobs" -gt 6 ] && jobs=6; [ "$jobs" -lt 1 ] && jobs=1
work="" artifacts="" build="$top/build-fuzz" limit=30
usage() { sed -n '/^# Usage/,/^# Exit/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts j:b:w:a:t:h opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    b) build=$(realpath -m "$OPTARG") ;;
    w) work=$OPTARG ;;
    a) artifacts=$OPTARG ;;
    t) limit=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
secs=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
[[ "$secs" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ && "$limit" =~ ^[1-9][0-9]*$ ]] || usage
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
done

[ -n "$artifacts" ] || artifacts="$build/artifacts"
echo "== build (fuzz targets, clang)"
"$top/scripts/build.sh" "$build" -DZR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ||
  { echo "fuzz.sh: the fuzz build failed" >&2; exit 2; }

tmp=$(mktemp -d /tmp/zrfuzz-run.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
[ -n "$work" ] || work="$tmp/corpus"
mkdir -p "$work" "$artifacts"
export TMPDIR="$tmp"  # the targets' private roots
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  mkdir -p "$work/$t" "$artifacts/$t"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$secs" -timeout="$limit" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t/" "$work/$t" "$top/tests/fuzz/corpus/$t" >"$tmp/$t.log" 2>&1
}

echo "== fuzz ${secs}s each: ${targets[*]} ($jobs at a time)"
declare -A pids=()
status=0
for t in "${targets[@]}"; do
  # Bounded by the number of targets: wait for a free slot.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" & pids[$t]=$!
done
printf '%-14s %12s %8s %8s %8s  %s\n' target inputs cov ft corpus result
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then result=ok; else result=FAILED; status=1; fi
  log="$tmp/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  n=$(find "$work/$t" -type f | wc -l)
  printf '%-14s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$n" "$result"
  if [ "$result" = FAILED ]; then
    cp "$log" "$artifacts/$t.log"
    echo "   log: $artifacts/$t.log; input: $(ls "$artifacts/$t" | head -1)" >&2
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 >&2 || true
  fi
done
exit $status
