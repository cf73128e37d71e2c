#!/usr/bin/env bash
# Builds the Debian packages from the working tree into OUTDIR.
#
# usage: scripts/package.sh [--no-lintian] OUTDIR
#
# Copies the tree's files (tracked and new, not ignored) into a temporary
# folder, builds there with debhelper (dpkg-buildpackage -b: the packages
# zrcluster, libzrha1, libzrha-dev, zrcluster-cvn and their -dbgsym
# packages), moves the .deb files and the .changes file into OUTDIR and runs
# lintian on them (unless --no-lintian): a tag of level warning or error
# that debian/*.lintian-overrides does not explain fails the build.
#
# Exit status: 0 built (and lintian clean); 1 the build or lintian failed
# (its output on standard error); 2 usage. ZR_JOBS=N builds with N jobs
# (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
lint=1
out=""
for arg in "$@"; do
    case $arg in
    --no-lintian) lint=0 ;;
    -h | --help) sed -n '4p' "$0" | sed 's/^# //'; exit 0 ;;
    -*) echo "usage: scripts/package.sh [--no-lintian] OUTDIR" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "usage: scripts/package.sh [--no-lintian] OUTDIR" >&2; exit 2; }; out=$arg ;;
    esac
done
[ -n "$out" ] || { echo "usage: scripts/package.sh [--no-lintian] OUTDIR" >&2; exit 2; }

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
work=$(mktemp -d /tmp/zrpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/zrcluster-$version
mkdir -p "$src" "$out"
(cd "$top" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -C "$src" -xf -

echo "package: building zrcluster $version in $src"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=${ZR_JOBS:-$(nproc)} nocheck" dpkg-buildpackage -b -uc -us >"$work/build.log" 2>&1); then
    cp "$work/build.log" "$out/build.log"
    tail -n 40 "$work/build.log" >&2
    echo "package: dpkg-buildpackage failed (last 40 lines above; the whole log in $out/build.log)" >&2
    exit 1
fi
changes=$(ls "$work"/zrcluster_"$version"_*.changes)
mv "$work"/*.deb "$work"/*.buildinfo "$changes" "$out"/
changes=$out/$(basename "$changes")
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|package: |')

if [ $lint -eq 1 ]; then
    echo "package: lintian"
    if ! lintian --allow-root --fail-on error,warning "$changes"; then
        echo "package: lintian found tags that are not explained (debian/*.lintian-overrides)" >&2
        exit 1
    fi
fi
