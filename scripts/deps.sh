#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian 12
# machine. Does nothing for packages already there. Needs root or sudo when
# something is missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev nginx runit iproute2 openssl procps psmisc curl
      etcd-server etcd-client libcurl4-openssl-dev nftables conntrack
      libsystemd-dev scdoc man-db
      # the Debian packages (scripts/package.sh) and their install test
      debhelper dpkg-dev lintian
      # the metrics test reads zrgmd's output with a real Prometheus parser
      python3 python3-prometheus-client
      # the fuzz targets (scripts/fuzz.sh): clang and its libFuzzer
      clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "deps: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# The packaged nginx starts a system-wide server on port 80; the project
# runs its own instances only.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now nginx 2>/dev/null || true; fi
if [ -f /run/nginx.pid ]; then $sudo kill "$(cat /run/nginx.pid)" 2>/dev/null || true; fi
# So does the packaged etcd (on 2379); tests and clusters start their own members.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now etcd 2>/dev/null || true; fi
