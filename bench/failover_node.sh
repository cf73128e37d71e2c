#!/usr/bin/env bash
# failover_node.sh - the time the web server is away when the node that
# holds its group dies (run as root): from the SIGKILL of every process of
# that node to the first answer from the next node at the same logical
# address, to a client in the root namespace. Each round kills the node
# that holds the group. On the SQLite store the cluster has ROUNDS + 1
# nodes, and the others take a node as down lease_ttl (3 s) after its last presence, so
# most of the time is that wait. With --store etcd the cluster has three
# nodes, each with its member; a node is down when its lease (3 s) ends,
# and the killed node is restarted after each round, so that a majority of
# members always lives. With --cut (etcd only) the holder is cut off the
# bridge instead (scripts/cluster.sh cut): it fences itself, the others
# take it as down when its lease ends; it is healed after each round.
#
# usage: bench/failover_node.sh [-b BUILD_DIR] [-r ROUNDS] [--store sqlite|etcd] [--cut]
#                               [--election-ms MS] [--log FILE]
#   -b  the build folder (default: ZR_BUILD_DIR, else build/ of the tree)
#   -r  rounds, 1 to 8 (default 3)
#   --store  the cluster store (default sqlite)
#   --cut    cut the holder off instead of killing it (with --store etcd)
#   --election-ms  the etcd members' election time-out (cluster.sh start)
#   --log    every program of the nodes logs into FILE, each line with its
#            time (UTC) and pid, and each round says when (UTC) it began
#            and ended; the etcd members' logs are kept as FILE.etcd.NODE
# Exit status: 0 measured; 1 failed (the reason on standard error); 2 usage.
set -u
top=$(cd "$(dirname "$0")/.." && pwd -P)
build=${ZR_BUILD_DIR:-$top/build}
rounds=3
port=8080
store=sqlite
usage() { sed -n '15,25p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
how="kill"
args=()
timing=()
log=""
while [ $# -gt 0 ]; do
    case $1 in
    --store) [ $# -ge 2 ] || usage; store=$2; shift 2 ;;
    --store=*) store=${1#--store=}; shift ;;
    --cut) how="cut"; shift ;;
    --election-ms) [ $# -ge 2 ] || usage; timing=(--election-ms "$2"); shift 2 ;;
    --log) [ $# -ge 2 ] || usage; log=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done
set -- "${args[@]}"
while getopts "b:r:" opt; do
    case $opt in
    b) build=$OPTARG ;;
    r) rounds=$OPTARG ;;
    *) usage ;;
    esac
done
case $rounds in [1-8]) ;; *) echo "failover_node.sh: -r takes 1 to 8 rounds" >&2; exit 2 ;; esac
case $store in sqlite | etcd) ;; *) echo "failover_node.sh: --store is sqlite or etcd" >&2; exit 2 ;; esac
[ "$how" = kill ] || [ "$store" = etcd ] || { echo "failover_node.sh: --cut goes with --store etcd" >&2; exit 2; }
did=killed
[ "$how" = cut ] && did="cut off"
[ "$(id -u)" = 0 ] || { echo "failover_node.sh: the nodes are namespaces: run as root" >&2; exit 1; }
command -v curl >/dev/null || { echo "failover_node.sh: curl is needed (scripts/deps.sh)" >&2; exit 1; }

cluster="$top/scripts/cluster.sh"
if [ -n "$log" ]; then
    # The tests' capture library: syslog lines with their time and pid.
    capture=$(cd "$build" && pwd -P)/tests/libzrtest_syslog_preload.so
    [ -e "$capture" ] || { echo "failover_node.sh: --log needs $capture (a build with the tests)" >&2; exit 1; }
    : >"$log" || exit 1
    log=$(cd "$(dirname "$log")" && pwd -P)/$(basename "$log")
    export LD_PRELOAD=$capture ZR_TEST_SYSLOG=$log
fi
root=$(mktemp -d /tmp/zrfn.XXXXXX) || exit 1
keep_logs() {
    [ -n "$log" ] || return 0
    local f
    for f in "$root"/var/cluster/nodes/*/etcd.log; do
        [ -e "$f" ] && cp "$f" "$log.etcd.$(basename "$(dirname "$f")")"
    done
}
trap 'keep_logs; "$cluster" stop "$root" >/dev/null 2>&1; rm -rf "$root"' EXIT
die() { echo "failover_node.sh: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }
utc() { date -u -d "@$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))" +%T.%3N; }

nodes=$((rounds + 1))
[ "$store" = etcd ] && nodes=3
"$cluster" start "$root" -n "$nodes" -b "$build" --store "$store" "${timing[@]}" >/dev/null ||
    die "the cluster did not start"
net=$("$cluster" info "$root" | sed -n 's/^NET=//p')
addr="10.213.$net.100"
inst="$root/web/inst"
list=$(seq -s, -f 'node%g' 1 "$nodes")
# zrctl in the root namespace, which sees the store as the nodes do.
zrctl() { ZR_ROOT=$root "$root/usr/cluster/bin/zrctl" "$@"; }
"$top/examples/cvn-instance/make-instance" -a "$addr" "$inst" "$port" || die "no instance"
zrctl group create rg -p Nodelist="$list" >/dev/null &&
    zrctl resource create lh -g rg -t ORNX.lhost -x HostnameList="$addr" >/dev/null &&
    zrctl resource create web -g rg -t ORNX.cvn -p Port_list="$port/tcp" -x Confdir_list="$inst" \
        -x Probe_timeout=2 -p START_TIMEOUT=30 -p STOP_TIMEOUT=30 >/dev/null &&
    zrctl online rg >/dev/null || die "the group did not come online"

# With --log on etcd: from the cut on, the holder's presence key and the
# time its lease has left as the other nodes' members answer, every 0.2 s
# (FILE.lease), so that a slow round shows whether the store or the nodes
# waited.
etcdctl_root() {
    local tls="$root/etc/cluster/zr/tls"
    etcdctl --endpoints="$1" --cacert="$tls/ca.crt" --cert="$tls/client.crt" --key="$tls/client.key" \
        --command-timeout=1s "${@:2}"
}
# The lease of node's presence (hex), as the other nodes' members answer.
lease_of() {
    local node=$1 eps="" k id
    for ((k = 1; k <= nodes; k++)); do
        [ "node$k" = "$node" ] || eps+="${eps:+,}https://10.213.$net.$k:2379"
    done
    id=$(etcdctl_root "$eps" get "/zrcluster/rgm/$node" -w json 2>/dev/null | sed -n 's/.*"lease":\([0-9]*\).*/\1/p')
    printf '%x' "${id:-0}"
}
follow_lease() {
    local r=$1 node=$2 hex=$3 eps="" k ttl left
    for ((k = 1; k <= nodes; k++)); do
        [ "node$k" = "$node" ] || eps+="${eps:+,}https://10.213.$net.$k:2379"
    done
    for ((k = 0; k < 300; k++)); do
        ttl=$(etcdctl_root "$eps" lease timetolive "$hex" 2>&1 | head -n 1)
        left=$(etcdctl_root "$eps" get "/zrcluster/rgm/$node" --print-value-only 2>&1 | head -n 1)
        echo "$(utc "$(now_ms)") round $r $node lease $hex: $ttl; presence: ${left:-gone}" >>"$log.lease"
        sleep 0.2
    done
}

# The node whose etcd member leads now (empty when none says so).
leader() {
    local k
    for ((k = 1; k <= nodes; k++)); do
        etcdctl_root "https://10.213.$net.$k:2379" endpoint status 2>/dev/null |
            awk -F', ' -v n="node$k" '$5 == "true" { print n }'
    done | head -n 1
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The members' election time-out, as the first one says it started with.
election_ms() { sed -n 's/.*embed: election = \([0-9]*\)ms.*/\1/p' "$root/var/cluster/nodes/node1/etcd.log" | head -n 1; }

answers() { [ "$(curl -s -m 0.2 -o /dev/null -w '%{http_code}' "http://$addr:$port/")" = 200 ]; }
holder() { zrctl status | sed -n 's/^rg  *\(node[0-9]\)  *ONLINE.*/\1/p'; }

times=()
led_times=()
other_times=()
load_before=$(load)
if [ "$store" = etcd ]; then
    echo "election time-out of the members: $(election_ms) ms; load average: $load_before"
fi
for ((r = 1; r <= rounds; r++)); do
    from=""
    for ((i = 0; i < 1000; i++)); do
        from=$(holder)
        [ -n "$from" ] && break
        sleep 0.02
    done
    [ -n "$from" ] || die "round $r: the group is online nowhere"
    for ((i = 0; i < 500; i++)); do answers && break; sleep 0.02; done
    follower=""
    led=""
    if [ "$store" = etcd ]; then
        [ "$(leader)" = "$from" ] && led=" (its member led)"
        if [ -n "$log" ]; then
            follow_lease "$r" "$from" "$(lease_of "$from")" &
            follower=$!
        fi
    fi
    t=$(now_ms)
    "$cluster" "$how" "$root" "$from" || die "round $r: cannot $how $from"
    back=""
    end=$((t + 60000))
    while [ "$(now_ms)" -lt "$end" ]; do
        begin=$(now_ms)
        if answers; then back=$begin; break; fi
    done
    [ -n "$follower" ] && kill "$follower" 2>/dev/null && wait "$follower" 2>/dev/null
    [ -n "$back" ] || die "round $r: no answer within 60 s after $from died"
    times+=($((back - t)))
    if [ -n "$led" ]; then led_times+=($((back - t))); else other_times+=($((back - t))); fi
    echo "round $r: $from $did$led: answered again after $((back - t)) ms${log:+ ($(utc "$t") to $(utc "$back") UTC)}"
    if [ "$store" = etcd ]; then
        if [ "$how" = cut ]; then
            "$cluster" heal "$root" "$from" >/dev/null || die "round $r: $from was not healed"
        else
            "$cluster" restart "$root" "$from" >/dev/null || die "round $r: $from did not restart"
        fi
        for ((i = 0; i < 1000; i++)); do
            zrctl status | grep -q "^$from .* up" && break
            sleep 0.02
        done
    fi
done
# "median: M ms, range A-B ms over N rounds" of the times given.
summary() {
    local sorted
    [ $# -gt 0 ] || { echo "no rounds"; return; }
    sorted=$(printf '%s\n' "$@" | sort -n)
    echo "median: $(echo "$sorted" | sed -n "$((($# + 1) / 2))p") ms, range $(echo "$sorted" | head -n 1)-$(echo "$sorted" | tail -n 1) ms over $# rounds"
}
if [ "$store" = etcd ]; then
    echo "rounds whose cut or killed node's member led: $(summary "${led_times[@]}")"
    echo "rounds whose node's member followed: $(summary "${other_times[@]}")"
    echo "load average before: $load_before; after: $(load)"
fi
echo "node failover ($store store, holder $did) $(summary "${times[@]}") (the holder's end to the first answer from the next node)"
