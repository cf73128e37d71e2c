#!/usr/bin/env bash
# A soak run on one node of a private root: 500 resources in the store (one
# web server, probed every second, and 499 of a type that runs nothing, in
# offline groups), online for a duration; at the start and at the end it
# prints the time of `zrctl status` (median of 20) and the resident memory
# and open descriptors of pmfd, zrgmd and the fault monitor, as a table.
# usage: bench/soak.sh [-b BUILD_DIR] [-d SECONDS] [--short]
#   -d SECONDS  how long the web server stays online and probed (600)
#   --short     a smoke run: 20 seconds
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/demo-lib.sh"

build=$top/build
duration=600
while [ $# -gt 0 ]; do
    case $1 in
    -b) build=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    --short) duration=20; shift ;;
    -h | --help) sed -n '7,9p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "usage: bench/soak.sh [-b BUILD_DIR] [-d SECONDS] [--short]" >&2; exit 2 ;;
    esac
done
case $duration in '' | *[!0-9]*) echo "soak: -d needs a number of seconds" >&2; exit 2 ;; esac
[ -x "$build/src/platform/zrctl/zrctl" ] || { echo "soak: no build in $build (scripts/build.sh $build)" >&2; exit 2; }

root=$(mktemp -d /tmp/zrsoak.XXXXXX)
export ZR_ROOT=$root
bin=$root/usr/cluster/bin
node=$(uname -n)
rg=soak-${root##*.}
started=0
cleanup() {
    local -a pids
    set +e
    [ $started -eq 1 ] && timeout 60 "$bin/zrctl" node stop >/dev/null 2>&1
    mapfile -t pids < <(root_processes | cut -d' ' -f1)
    [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null
    rm -f "/tmp/.${rg}_web.sock"
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
zr() { "$bin/zrctl" "$@" >/dev/null || fail "zrctl $* failed"; }

cmake --install "$build" --prefix "$root" >/dev/null
zr cluster create soak
zr node add "$node" 1
zr type register "$root/usr/share/zrcluster/types/ORNX.lhost"
zr type register "$root/usr/share/zrcluster/types/ORNX.cvn"
printf 'type SOAK.idle\nrt RT_basedir string /bin\n' >"$root/idle.reg"
zr type register "$root/idle.reg"
port=$(free_port) || fail "no free loopback port"
"$top/examples/cvn-instance/make-instance" "$root/web/plain" "$port" >/dev/null
zr group create "$rg" -p Nodelist="$node"
zr resource create lh -g "$rg" -t ORNX.lhost -x HostnameList=127.0.0.1
zr resource create web -g "$rg" -t ORNX.cvn -p Port_list="$port/tcp" -p Network_resources_used=lh \
    -x Confdir_list="$root/web/plain" -x Probe_timeout=2 -p Thorough_probe_interval=1
for i in $(seq 0 497); do # 498 here, with lh and web: 500
    [ $((i % 10)) -eq 0 ] && zr group create "idle$((i / 10))" -p Nodelist="$node"
    zr resource create "i$i" -g "idle$((i / 10))" -t SOAK.idle
done
started=1
zr node start
zr online "$rg"
wait_for 30 answers "http://127.0.0.1:$port/" || fail "the web server does not answer"

pid_of() { # the oldest process whose command line starts with $1 (pmfd before its keepers)
    pgrep -o -f "^$1( |\$)" || echo 0
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
status_ms() { # median of 20 runs of zrctl status, in ms with one decimal
    local i t0 t1
    for i in $(seq 1 20); do
        t0=$(date +%s%N)
        "$bin/zrctl" status >/dev/null || true
        t1=$(date +%s%N)
        echo $(((t1 - t0) / 100000))
    done | sort -n | sed -n '10p' | awk '{printf "%d.%d", $1 / 10, $1 % 10}'
}
declare -A at
sample() { # $1: start or end
    local p name
    at[$1,status]=$(status_ms)
    for name in pmfd zrgmd cvn_probe; do
        case $name in
        cvn_probe) p=$(pid_of "$root/opt/ORNX/cvn/bin/cvn_probe") ;;
        *) p=$(pid_of "$bin/$name") ;;
        esac
        at[$1,$name,pid]=$p
        at[$1,$name,rss]=$(rss_kb "$p")
        at[$1,$name,fds]=$(fds "$p")
    done
}
resources=$("$bin/zrctl" status -o json | python3 -c 'import json,sys; print(sum(len(g["resources"]) for g in json.load(sys.stdin)["groups"]))')
sample start
echo "soak: $resources resources, the web server probed every second for $duration s"
end=$(($(date +%s) + duration))
probes_failed=0
while [ "$(date +%s)" -lt "$end" ]; do
    answers "http://127.0.0.1:$port/" || probes_failed=$((probes_failed + 1))
    sleep 1
done
sample end
printf '%-28s %14s %14s\n' "" start end
printf '%-28s %14s %14s\n' "zrctl status (ms, median)" "${at[start,status]}" "${at[end,status]}"
for name in pmfd zrgmd cvn_probe; do
    printf '%-28s %14s %14s\n' "$name pid" "${at[start,$name,pid]}" "${at[end,$name,pid]}"
    printf '%-28s %14s %14s\n' "$name RSS (kB)" "${at[start,$name,rss]}" "${at[end,$name,rss]}"
    printf '%-28s %14s %14s\n' "$name open descriptors" "${at[start,$name,fds]}" "${at[end,$name,fds]}"
done
echo "requests from this script that failed: $probes_failed"
