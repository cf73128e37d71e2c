#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing,
# builds twice (normal, and with AddressSanitizer and UndefinedBehavior-
# Sanitizer), runs every test of both builds in parallel, then builds the
# Debian packages and installs, uses and purges them in a clean root; last
# it builds the fuzz targets (clang) and runs each for a few seconds from
# its seeds (scripts/fuzz.sh; ZR_FUZZ_SECONDS, default 5; 0 skips them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for variant in normal sanitize; do
  dir="$top/build-test-$variant"
  opts=()
  [ "$variant" = sanitize ] && opts=(-DZR_SANITIZE=ON -DZR_BENCH=OFF)
  echo "== build ($variant)"
  "$top/scripts/build.sh" "$dir" "${opts[@]}"
  echo "== test ($variant)"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300) || status=1
done
# The Debian packages, installed into a clean root, used and purged.
echo "== packages"
if "$top/scripts/package.sh" "$top/build-test-packages"; then
  echo "== packages installed"
  "$top/tests/install/test_installed.sh" "$top/build-test-packages" || status=1
else
  status=1
fi
fuzz_secs=${ZR_FUZZ_SECONDS:-5}
if [ "$fuzz_secs" != 0 ]; then
  "$top/scripts/fuzz.sh" "$fuzz_secs" || status=1
fi
exit $status
