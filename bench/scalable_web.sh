#!/usr/bin/env bash
# scalable_web.sh - requests per second through a shared address to a
# scalable web server on 1 and on 3 primaries, and the requests that fail
# while a primary node dies under a steady load (run as root). Three
# namespaced nodes (scripts/cluster.sh); the shared address on node1; on
# each node one nginx process (the instance kit's) that serves its node's
# name; the load (bench's http_load: THREADS clients, a new connection per
# request) from the root namespace on the bridge.
#
# usage: bench/scalable_web.sh [-b BUILD_DIR] [-r ROUNDS] [-c THREADS] [-s SECONDS] [-d] [-u]
#   -b  the build folder (default: ZR_BUILD_DIR, else build/ of the tree)
#   -r  rounds of each measure, 1 to 9 (default 3)
#   -c  clients of the load, 1 to 256 (default 64)
#   -s  seconds of each measure, 2 to 120 (default 5)
#   -d  direct return (the shared address's Direct_return TRUE; default NAT)
#   -u  unpinned: nodes and client on any core (default: each on its own)
# Exit status: 0 measured; 1 failed (the reason on standard error); 2 usage.
set -u
top=$(cd "$(dirname "$0")/.." && pwd -P)
build=${ZR_BUILD_DIR:-$top/build}
rounds=3
threads=64
secs=5
port=8080
direct=FALSE
pinned=1
usage() { sed -n '11,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "b:r:c:s:du" opt; do
    case $opt in
    b) build=$OPTARG ;;
    r) rounds=$OPTARG ;;
    c) threads=$OPTARG ;;
    s) secs=$OPTARG ;;
    d) direct=TRUE ;;
    u) pinned=0 ;;
    *) usage ;;
    esac
done
case $rounds in [1-9]) ;; *) echo "scalable_web.sh: -r takes 1 to 9 rounds" >&2; exit 2 ;; esac
[[ $threads =~ ^[0-9]+$ ]] && [ "$threads" -ge 1 ] && [ "$threads" -le 256 ] ||
    { echo "scalable_web.sh: -c takes 1 to 256 clients" >&2; exit 2; }
[[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -ge 2 ] && [ "$secs" -le 120 ] ||
    { echo "scalable_web.sh: -s takes 2 to 120 seconds" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "scalable_web.sh: the nodes are namespaces: run as root" >&2; exit 1; }
load="$build/bench/http_load"
[ -x "$load" ] || { echo "scalable_web.sh: no $load (build with the benchmarks)" >&2; exit 1; }

cluster="$top/scripts/cluster.sh"
root=$(mktemp -d /tmp/zrsw.XXXXXX) || exit 1
inst=/tmp/zrsw-inst.$$ # in each node's own /tmp, and here for zrctl's VALIDATE
trap '"$cluster" stop "$root" >/dev/null 2>&1; rm -rf "$root" "$inst"' EXIT
die() { echo "scalable_web.sh: $*" >&2; exit 1; }

"$cluster" start "$root" -n 3 -b "$build" >/dev/null || die "the cluster did not start"

# Each node on a core of its own and the client on cores of their own, so
# that one primary is one core's worth of web server and three are three,
# whatever else the machine runs meanwhile: node K's processes (and so the
# web server its pmfd starts later) on core K, the client on up to 8 of
# the cores after them. The kernel forwards a packet between the
# namespaces on the core that sent it, so the client's cores also carry
# the address's node's forwarding of the requests, and each node's core
# the way back of its answers.
cores="any core"
client() { "$load" "$@"; }
if [ "$pinned" = 1 ]; then
    ncpu=$(nproc)
    [ "$ncpu" -ge 6 ] || die "pinning needs 6 cores or more (this machine has $ncpu): -u runs unpinned"
    top_core=$((ncpu - 1 < 11 ? ncpu - 1 : 11))
    span=4-$top_core
    for k in 1 2 3; do
        "$cluster" exec "$root" node$k sh -c 'for p in /proc/[0-9]*; do taskset -a -p -c "$1" "${p#/proc/}" >/dev/null 2>&1; done' \
            sh "$k" || die "node$k was not pinned"
    done
    cores="node1 on core 1, node2 on 2, node3 on 3, the client on $span (of $ncpu)"
    client() { taskset -c "$span" "$load" "$@"; }
fi
net=$("$cluster" info "$root" | sed -n 's/^NET=//p')
addr="10.213.$net.100"
zrctl() { ZR_ROOT=$root "$root/usr/cluster/bin/zrctl" "$@"; }
kit="$top/examples/cvn-instance/make-instance"
"$kit" -a 0.0.0.0 "$inst" "$port" >/dev/null || die "no instance"
for n in node1 node2 node3; do
    "$cluster" exec "$root" "$n" sh -c "'$kit' -a 0.0.0.0 '$inst' $port >/dev/null && echo $n > '$inst/htdocs/index.html'" ||
        die "no instance on $n"
done
zrctl type register "$top/types/ORNX.sharedaddr" >/dev/null 2>&1
zrctl group create sa-rg -p Nodelist=node1,node2,node3 >/dev/null &&
    zrctl resource create sa -g sa-rg -t ORNX.sharedaddr -x HostnameList="$addr" \
        -x Node_addresses="node1=10.213.$net.1,node2=10.213.$net.2,node3=10.213.$net.3" \
        -x Direct_return=$direct >/dev/null &&
    zrctl group create web-rg -p Nodelist=node1,node2,node3 -p RG_mode=Scalable -p Maximum_primaries=3 \
        -p Desired_primaries=1 -p RG_dependencies=sa-rg >/dev/null &&
    zrctl resource create web -g web-rg -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=sa \
        -p Port_list="$port/tcp" -x Confdir_list="$inst" -p Thorough_probe_interval=2 -x Probe_timeout=2 \
        -p START_TIMEOUT=30 -p STOP_TIMEOUT=30 >/dev/null &&
    zrctl online web-rg >/dev/null || die "the groups did not come online"

# The median and the range of numbers, one a line.
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "median %s (%s to %s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
# How busy each core was between two copies of /proc/stat (files): for
# the nodes' cores and the client's, the share of the time each spent on
# anything (any process of the machine, and the kernel's packet work on it).
busy() {
    awk -v span="${span:-}" '
        FNR == 1 { f++ }
        /^cpu[0-9]/ { c = substr($1, 4) + 0; t = 0; for (i = 2; i <= 9; i++) t += $i
                      idle = $5 + $6; if (f == 1) { t0[c] = t; i0[c] = idle } else { t1[c] = t; i1[c] = idle } }
        END {
            split(span, r, "-")
            out = ""
            for (c in t1) {
                d = t1[c] - t0[c]; if (d <= 0) continue
                b[c] = 100 * (1 - (i1[c] - i0[c]) / d)
            }
            for (c = 1; c <= 3; c++) if (c in b) out = out sprintf("node%d %d%%, ", c, b[c])
            n = 0; s = 0
            for (c = r[1]; c <= r[2] && r[2] != ""; c++) if (c in b) { n++; s += b[c] }
            if (n > 0) out = out sprintf("client cores %d%% on average", s / n)
            print out
        }' "$1" "$2"
}
# The failed requests of http_load's output by how they failed (" (2
# connect, 1 answer)"), nothing when none did.
kinds() {
    awk '/^fail / { n[$3]++ } END { s = ""; for (k in n) s = s (s == "" ? "" : ", ") n[k] " " k; if (s != "") printf " (%s)", s }' "$1"
}
# Requests per second of each round (on standard output); each round's
# failed requests, the connections the address's node tracks after it and,
# pinned, how busy the cores were on standard error.
measure() {
    local r line before="$root/stat.before" after="$root/stat.after" cpu=""
    for ((r = 1; r <= rounds; r++)); do
        cat /proc/stat >"$before"
        client "$addr" "$port" "$threads" "$secs" >"$root/round"
        cat /proc/stat >"$after"
        line=$(sed -n 's/^requests /requests /p' "$root/round")$(kinds "$root/round")
        [ "$pinned" = 1 ] && cpu="; busy: $(busy "$before" "$after")"
        echo "  round $r: $line; tracked on node1: $("$cluster" exec "$root" node1 conntrack -C 2>/dev/null)$cpu" >&2
        echo "${line##* rps }"
    done
}
# The same without the shared address: the clients shared out over the
# nodes' own addresses (host numbers given), one load each at once; the
# sum of each round. What the nodes serve on this machine with no load
# balancer in the way.
direct() {
    local r n outs
    for ((r = 1; r <= rounds; r++)); do
        outs=()
        for n in "$@"; do
            outs+=("$(mktemp "$root/direct.XXXXXX")")
            client "10.213.$net.$n" "$port" $((threads / $#)) "$secs" >"${outs[-1]}" &
        done
        wait
        cat "${outs[@]}" | sed -n 's/^requests .* rps //p' | awk '{ s += $1 } END { print s }'
    done
}
# Until a second of one client's requests all succeed through the shared
# address (the load balancer follows the store within a poll), at most 20 s.
ready() {
    local i
    for ((i = 0; i < 20; i++)); do
        client "$addr" "$port" 1 1 | grep -q '^requests [0-9]* failed 0 ' && return 0
    done
    return 1
}
# The median of stats' text.
median() { local m=${1#median }; echo "${m%% *}"; }
echo "cores: $cores, shared with the machine's other work; clients: $threads; $secs s a round, $rounds rounds; direct return: $direct;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
ready || die "no answer through the shared address"
one=$(measure | stats)
echo "1 primary:   $one requests/s"
one_direct=$(direct 1 | stats)
echo "  the same at node1's own address: $one_direct requests/s"
# A group change runs VALIDATE, which reads the cluster as a node does: on node1.
"$cluster" exec "$root" node1 "$root/usr/cluster/bin/zrctl" group set web-rg -p Desired_primaries=3 >/dev/null &&
    zrctl online web-rg >/dev/null ||
    die "web-rg did not come online on three nodes"
ready || die "no answer through the shared address"
three=$(measure | stats)
echo "3 primaries: $three requests/s"
three_direct=$(direct 1 2 3 | stats)
echo "  the same at the nodes' own addresses, a third of the clients each: $three_direct requests/s"
# One primary again, node2 (the others weigh 0): its connections pass the
# address's node, as two thirds of them do with three primaries, where
# node1's own connections above stayed on node1.
"$cluster" exec "$root" node1 "$root/usr/cluster/bin/zrctl" resource set web \
    -p Load_balancing_weights=0@node1,0@node3 >/dev/null || die "the weights were not set"
until_only() {
    local i
    for ((i = 0; i < 20; i++)); do
        client "$addr" "$port" 4 1 | grep -q '^page node2 ' && ! client "$addr" "$port" 4 1 | grep -q '^page node[13] ' &&
            return 0
    done
    return 1
}
until_only || die "node2 was not the only destination"
hop=$(measure | stats)
echo "1 primary, node2, behind node1: $hop requests/s"
"$cluster" exec "$root" node1 "$root/usr/cluster/bin/zrctl" resource set web -p Load_balancing_weights= >/dev/null ||
    die "the weights were not cleared"
ready || die "no answer through the shared address"
awk -v a="$(median "$one")" -v b="$(median "$three")" -v c="$(median "$one_direct")" -v d="$(median "$three_direct")" \
    -v h="$(median "$hop")" \
    'BEGIN { if (a > 0 && c > 0 && h > 0) printf "ratio of the medians: %.2f (to one primary behind node1: %.2f; without the shared address: %.2f)\n", b / a, b / h, d / c }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# A primary node killed 2 s into a steady load of 4 x the down time.
out=$(mktemp "$root/load.XXXXXX")
client "$addr" "$port" "$threads" 14 >"$out" &
lp=$!
sleep 2
"$cluster" kill "$root" node3 >/dev/null || die "node3 was not killed"
wait "$lp"
failed=$(sed -n 's/^requests \([0-9]*\) failed \([0-9]*\).*/\2 of \1/p' "$out")
last=$(sed -n 's/^fail \([0-9]*\).*/\1/p' "$out" | sort -n | tail -1)
echo "node3 (a primary) killed under load: $failed requests failed$(kinds "$out"), the last ${last:--} ms into the load (the kill at about 2000)"
echo "  failed requests by second of the load: $(sed -n 's/^fail //p' "$out" | awk '{ n[int($1 / 1000)]++ } END { for (s in n) printf "%d:%d ", s, n[s] }' | tr ' ' '\n' | sort -n | tr '\n' ' ')"
sed -n 's/^page /  answered by /p' "$out"
