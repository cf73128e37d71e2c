#!/usr/bin/env bash
# failover.sh - the failover time of the web server between two nodes on
# this machine (run as root): the time from the death of nginx that brings
# its failures to Retry_count on the node that holds the group to the first
# answer from the other node at the same logical address, to a client in
# the root namespace. Each round moves the group once (node1 to node2, then
# back); the median is printed last.
#
# usage: bench/failover.sh [-b BUILD_DIR] [-r ROUNDS]
#   -b  the build folder (default: ZR_BUILD_DIR, else build/ of the tree)
#   -r  rounds (default 7)
# Exit status: 0 measured; 1 failed (the reason on standard error); 2 usage.
set -u
top=$(cd "$(dirname "$0")/.." && pwd -P)
build=${ZR_BUILD_DIR:-$top/build}
rounds=7
retry_count=2
port=8080
while getopts "b:r:" opt; do
    case $opt in
    b) build=$OPTARG ;;
    r) rounds=$OPTARG ;;
    *) sed -n '9,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
case $rounds in '' | *[!0-9]* | 0) echo "failover.sh: -r takes a number of rounds" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "failover.sh: the nodes are namespaces: run as root" >&2; exit 1; }
command -v curl >/dev/null || { echo "failover.sh: curl is needed (scripts/deps.sh)" >&2; exit 1; }

cluster="$top/scripts/cluster.sh"
root=$(mktemp -d /tmp/zrfo.XXXXXX) || exit 1
cleanup() {
    "$cluster" stop "$root" >/dev/null 2>&1
    rm -rf "$root"
}
trap cleanup EXIT
die() { echo "failover.sh: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }

"$cluster" start "$root" -n 2 -b "$build" >/dev/null || die "the cluster did not start"
net=$("$cluster" info "$root" | sed -n 's/^NET=//p')
addr="10.213.$net.100"
inst="$root/web/inst"
zrctl() { "$cluster" exec "$root" "$admin" "$root/usr/cluster/bin/zrctl" "$@"; }
admin=node1
"$top/examples/cvn-instance/make-instance" -a "$addr" "$inst" "$port" || die "no instance"
zrctl group create rg -p Nodelist=node1,node2 >/dev/null &&
    zrctl resource create lh -g rg -t ORNX.lhost -x HostnameList="$addr" >/dev/null &&
    zrctl resource create web -g rg -t ORNX.cvn -p Port_list="$port/tcp" -x Confdir_list="$inst" \
        -p Retry_count=$retry_count -p Retry_interval=120 -p Thorough_probe_interval=30 -x Probe_timeout=2 \
        -p START_TIMEOUT=30 -p STOP_TIMEOUT=30 >/dev/null &&
    zrctl online rg >/dev/null || die "the group did not come online"

answers() { [ "$(curl -s -m 0.2 -o /dev/null -w '%{http_code}' "http://$addr:$port/")" = 200 ]; }
online_on() { zrctl status | grep -Eq "^rg +$1 +ONLINE"; }
nginx_pid() { cat "$inst/logs/nginx.pid" 2>/dev/null; }
# Polls a command every 5 ms for at most $1 seconds.
wait_for() {
    local secs=$1 end
    shift
    end=$(($(now_ms) + secs * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        "$@" && return 0
        sleep 0.005
    done
    return 1
}

wait_for 10 answers || die "the web server does not answer at $addr:$port"
times=()
from=node1
to=node2
for ((r = 1; r <= rounds; r++)); do
    wait_for 30 online_on "$from" || die "round $r: the group is not online on $from"
    wait_for 10 answers || die "round $r: no answer before the failures"
    for ((i = 1; i <= retry_count; i++)); do
        pid=$(nginx_pid)
        t=$(now_ms)
        "$cluster" exec "$root" "$from" kill -KILL "$pid" || die "round $r: cannot kill nginx ($pid) on $from"
        dead=$(now_ms)
        if [ "$i" -lt "$retry_count" ]; then
            # Restarted where it is: a new process that answers.
            wait_for 20 sh -c '[ "$(cat "$1" 2>/dev/null)" != "$2" ]' sh "$inst/logs/nginx.pid" "$pid" &&
                wait_for 20 answers || die "round $r: nginx did not come back on $from"
        fi
    done
    # The first answer to a request begun after the last death.
    back=""
    end=$((dead + 60000))
    while [ "$(now_ms)" -lt "$end" ]; do
        begin=$(now_ms)
        if answers; then back=$begin; break; fi
    done
    [ -n "$back" ] || die "round $r: no answer from $to within 60 s"
    wait_for 30 online_on "$to" || die "round $r: the group did not come online on $to"
    ms=$((back - t))
    times+=("$ms")
    echo "round $r: $from -> $to: $ms ms"
    admin=$to
    tmp=$from
    from=$to
    to=$tmp
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((${#times[@]} + 1) / 2))p")
echo "failover median: $median ms over $rounds rounds (death reaching Retry_count=$retry_count to the first answer on the other node)"
