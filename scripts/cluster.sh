#!/usr/bin/env bash
# cluster.sh - a cluster of several nodes on one machine (run as root).
#
# usage: cluster.sh start ROOT [-n NODES] [-b BUILD_DIR] [--store sqlite|etcd] [--lease-ttl SECONDS]
#                          [--election-ms MS]
#        cluster.sh stop ROOT
#        cluster.sh kill ROOT NODE
#        cluster.sh restart ROOT NODE
#        cluster.sh cut ROOT NODE
#        cluster.sh heal ROOT NODE
#        cluster.sh exec ROOT NODE COMMAND [ARG...]
#        cluster.sh info ROOT
#
# start: makes the private root ROOT (ZR_ROOT of every node; created when
#   missing) a cluster of NODES nodes (default 2), node1 .. nodeN with ids
#   1 .. N. Each node is a network, UTS, mount and PID namespace of its own:
#   its host name is its node name, its interface eth0 has 10.213.X.K/24
#   (K its id), linked by a veth pair to the bridge zrbX of the root
#   namespace, which has 10.213.X.254/24 (X is a free network number, 1 to
#   250, taken for this cluster). Each node has its own /tmp (a folder under
#   ROOT; ROOT itself stays in view), its own run folder for pmfd, and runs
#   its own pmfd and zrgmd; the cluster store ROOT/var/cluster/zr/cluster.db
#   is shared by all. Without a store, start creates it (cluster "zrcl",
#   the nodes, the types of the source tree's types/ folder); with one, the
#   nodes must be in it already. With --store etcd there is no shared file:
#   each node runs an etcd member on its address (client port 2379, peer
#   port 2380, TLS both ways with certificates made at start), the nodes
#   reach them over the bridge, and start creates the cluster, the nodes
#   and the types in etcd; a root that holds members of an earlier cluster
#   is refused. --lease-ttl (with etcd) sets lease_ttl in the nodes' store
#   settings (default 3 s). --election-ms (with etcd) sets the members'
#   election time-out (default 300 ms, where etcd's own is 1000; 100 to
#   10000) and their heartbeat to a tenth of it: a lower one elects a new
#   leader sooner after the leader's node is cut off, and so the others
#   take over its groups sooner. The platform's programs, the web server's
#   programs and the logical hostname's methods are linked from BUILD_DIR
#   (default: ZR_BUILD_DIR, else build/ of the source tree) into ROOT.
# stop: ends every node (all its processes), removes the bridge and frees
#   the network number; the files under ROOT are left to the caller.
# kill: ends one node at once, as a crash would: every process of the node
#   (zrgmd, pmfd, the services, its etcd member) gets SIGKILL, its
#   addresses go with it.
# restart: brings a killed node back: its namespaces, its etcd member on
#   its data, its pmfd and zrgmd.
# cut: cuts the node off the bridge (nftables inside the node: every packet
#   and ARP in and out of eth0 dropped, the store's traffic too); heal
#   undoes it. The node's processes run on.
# exec: runs COMMAND inside the node, with ZR_ROOT set to ROOT and the
#   cluster's store settings (ZR_STORE, and ZR_ETCD_ENDPOINTS with the
#   node's own member first, ZR_ETCD_PREFIX); the exit status is COMMAND's.
# info: prints the cluster's settings as NAME=VALUE lines (NET, BRIDGE,
#   NODES, STORE, NODE_<name>=<id>, PID_<name>, ADDR_<name>, CLIENT; with
#   etcd also ENDPOINTS, ETCD_PID_<name>; CUT_<name>=1 while cut).
#
# Exit status (but exec): 0 done; 1 failed (the reason on standard error; a
# start that fails takes down what it made); 2 usage.
set -u
set -o pipefail

top=$(cd "$(dirname "$0")/.." && pwd -P)
lockdir=/run/zrcluster
# shellcheck source=scripts/cluster-etcd.sh
. "$top/scripts/cluster-etcd.sh"

die() { echo "cluster.sh: $*" >&2; exit 1; }
usage() {
    sed -n '3,11p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# Polls a command every 20 ms for at most $1 seconds.
wait_for() {
    local secs=$1
    shift
    local i
    for ((i = 0; i < secs * 50; i++)); do
        "$@" && return 0
        sleep 0.02
    done
    return 1
}

veth_gone() { ! ip link show "$1" >/dev/null 2>&1; }

# A process has ended once it is gone or a zombie that its parent (the
# test that started the cluster, say) has not reaped yet.
has_ended() {
    [ ! -d "/proc/$1" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" = Z ]
}
has_child() { [ -n "$(cat "/proc/$1/task/$1/children" 2>/dev/null)" ]; }

state_file() { echo "$1/var/cluster/nodes/state"; }

# Reads one value of the state file.
state_get() {
    local f
    f=$(state_file "$1")
    [ -f "$f" ] || return 1
    sed -n "s/^$2=//p" "$f" | tail -n 1
}

state_set() {
    local f tmp
    f=$(state_file "$1")
    tmp="$f.tmp.$$"
    { [ -f "$f" ] && grep -v "^$2=" "$f"; echo "$2=$3"; } >"$tmp" && mv "$tmp" "$f"
}

# Whether pid is the init of a node of this cluster (not a recycled pid).
is_node_init() {
    local pid=$1 node=$2
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ -d "/proc/$pid" ] || return 1
    [ "$(readlink "/proc/$pid/ns/uts")" != "$(readlink /proc/self/ns/uts)" ] || return 1
    [ "$(nsenter -t "$pid" -u hostname 2>/dev/null)" = "$node" ]
}

# Ends a node: SIGKILL to its PID namespace's init takes every process of
# the namespace with it; the network namespace and its veth go when the
# last of them is gone.
end_node() {
    local root=$1 node=$2 pid
    pid=$(state_get "$root" "PID_$node")
    if is_node_init "$pid" "$node"; then
        kill -KILL "$pid" 2>/dev/null
        wait_for 10 has_ended "$pid" || echo "cluster.sh: node $node (pid $pid) did not end" >&2
    fi
    # Its veth pair goes now, not when the kernel has done with the
    # namespace (sockets of its processes may keep it a while), so that
    # the node can be started again at once.
    ip link del "zrb$(state_get "$root" NET)v$(state_get "$root" "NODE_$node")" 2>/dev/null
    state_set "$root" "PID_$node" 0
}

# Takes a free network number: the first X whose lock folder can be made
# and whose bridge and network are not in use. A lock whose cluster is gone
# (its state file missing, its bridge absent and the cluster.sh that took it
# ended) is taken back; while that cluster.sh runs, it is still making them.
take_net() {
    local root=$1 x owner taker
    mkdir -p "$lockdir" || die "cannot make $lockdir"
    # One cluster at a time looks (run in a command substitution, whose end
    # closes the descriptor and so frees the lock).
    exec 9>"$lockdir/lock" && flock -w 30 9 || die "cannot lock $lockdir/lock"
    for ((x = 1; x <= 250; x++)); do
        if [ -d "$lockdir/net.$x" ]; then
            owner=$(cat "$lockdir/net.$x/owner" 2>/dev/null)
            taker=$(cat "$lockdir/net.$x/taker" 2>/dev/null)
            if [ -n "$owner" ] && [ ! -f "$(state_file "$owner")" ] && ! ip link show "zrb$x" >/dev/null 2>&1 &&
                { [ -z "$taker" ] || ! kill -0 "$taker" 2>/dev/null; }; then
                rm -rf "$lockdir/net.$x"
            fi
        fi
        mkdir "$lockdir/net.$x" 2>/dev/null || continue
        if ip link show "zrb$x" >/dev/null 2>&1 || [ -n "$(ip -4 route show 10.213.$x.0/24)" ]; then
            rm -rf "$lockdir/net.$x"
            continue
        fi
        echo "$$" >"$lockdir/net.$x/taker"
        echo "$root" >"$lockdir/net.$x/owner"
        echo "$x"
        return 0
    done
    return 1
}

link_programs() {
    local root=$1 build=$2 p
    mkdir -p "$root/usr/cluster/bin" "$root/opt/ORNX/cvn/bin" "$root/opt/ORNX/lhost/bin" \
        "$root/opt/ORNX/sharedaddr/bin" || return 1
    for p in pmf/pmfd pmf/pmfadm hatimerun/hatimerun rgm/zrgmd zrctl/zrctl; do
        [ -x "$build/src/platform/$p" ] || { echo "cluster.sh: $build/src/platform/$p is not built" >&2; return 1; }
        ln -sfn "$build/src/platform/$p" "$root/usr/cluster/bin/${p#*/}"
    done
    for p in lhost_start lhost_stop lhost_validate lhost_monitor_check lhost_release; do
        [ -x "$build/src/platform/lhost/$p" ] && ln -sfn "$build/src/platform/lhost/$p" "$root/opt/ORNX/lhost/bin/$p"
    done
    for p in start stop validate monitor_check release lb; do
        p=sharedaddr_$p
        [ -x "$build/src/platform/sharedaddr/$p" ] &&
            ln -sfn "$build/src/platform/sharedaddr/$p" "$root/opt/ORNX/sharedaddr/bin/$p"
    done
    for p in cvn_probe cvn_svc_start cvn_svc_stop cvn_validate cvn_update cvn_monitor_start \
        cvn_monitor_stop cvn_monitor_check cvn_pmf_action; do
        [ -x "$build/src/cmd/ha-services/qvhttp/$p" ] &&
            ln -sfn "$build/src/cmd/ha-services/qvhttp/$p" "$root/opt/ORNX/cvn/bin/$p"
    done
    return 0
}

make_store() {
    local root=$1 count=$2 k t
    local zrctl="$root/usr/cluster/bin/zrctl"
    # shellcheck disable=SC2207
    local env=(env $(store_env "$root" 0) ZR_ROOT="$root")
    "${env[@]}" "$zrctl" cluster create zrcl >/dev/null || return 1
    for ((k = 1; k <= count; k++)); do
        "${env[@]}" "$zrctl" node add "node$k" "$k" >/dev/null || return 1
    done
    for t in "$top"/types/ORNX.*; do
        "${env[@]}" "$zrctl" type register "$t" >/dev/null || return 1
    done
}

# The store settings of the cluster's programs, as env(1) arguments: those
# of node K (its own member first), or of the root namespace for 0. The
# caller's own settings never leak into a node.
store_env() {
    local root=$1 k=$2
    if [ "$(state_get "$root" STORE)" = etcd ]; then
        echo "ZR_STORE=etcd ZR_ETCD_ENDPOINTS=$(etcd_endpoints "$(state_get "$root" NET)" \
            "$(state_get "$root" NODES | wc -w)" "$k") ZR_ETCD_PREFIX=$etcd_prefix"
    else
        echo "-u ZR_ETCD_ENDPOINTS -u ZR_ETCD_PREFIX ZR_STORE=sqlite"
    fi
}

# Starts node K: its namespaces, network and folders (its daemons come
# with start_daemons, once the store is there).
start_node() {
    local root=$1 x=$2 k=$3 count=$4 build=$5
    local node="node$k" ndir="$root/var/cluster/nodes/node$k" upid pid j conf=""
    mkdir -p "$ndir/run" "$ndir/tmp" || return 1
    chmod 1777 "$ndir/tmp"
    # The node's init: sets the host name, then only reaps what is
    # orphaned in the namespace; SIGKILL from outside ends the node.
    setsid unshare --net --uts --mount --pid --fork --mount-proc --propagation private \
        /bin/bash -c 'hostname "$1" || exit 1; trap "" TERM INT HUP; while :; do sleep 3600 & wait $!; done' \
        init "$node" </dev/null >/dev/null 2>&1 &
    upid=$!
    wait_for 5 has_child "$upid" ||
        { echo "cluster.sh: the namespaces of $node did not come up" >&2; return 1; }
    pid=$(cat "/proc/$upid/task/$upid/children")
    pid=${pid%% *}
    state_set "$root" "PID_$node" "$pid"
    wait_for 5 is_node_init "$pid" "$node" || { echo "cluster.sh: $node has no host name" >&2; return 1; }

    # The veth of a node that was killed goes with its network namespace,
    # which the kernel cleans up a little later.
    wait_for 10 veth_gone "zrb${x}v$k" || { echo "cluster.sh: zrb${x}v$k of an earlier $node is still there" >&2; return 1; }
    # eth0 keeps its hardware address across restarts (02:13:X:0:0:K), so
    # that the bridge and the other nodes reach a restarted node at once.
    ip link add "zrb${x}v$k" type veth peer name eth0 address "$(printf '02:13:%02x:00:00:%02x' "$x" "$k")" \
        netns "$pid" || return 1
    ip link set "zrb${x}v$k" master "zrb$x" up || return 1
    nsenter -t "$pid" -n ip link set lo up || return 1
    nsenter -t "$pid" -n ip addr add "10.213.$x.$k/24" dev eth0 || return 1
    nsenter -t "$pid" -n ip link set eth0 up || return 1
    # The node's own store settings (its member first) in place of the
    # root's, on an etcd cluster.
    [ "$(state_get "$root" STORE)" = etcd ] && conf=$ndir/store.conf
    # Its own run folder (pmfd's socket and lock are one per root) and /tmp
    # (the services' sockets). ROOT, the project's tree and the build folder
    # (where the programs a test root links to are) are bound back in place
    # when they lie under /tmp, as they do in a fresh clone checked out
    # there or in a build folder made with mktemp.
    nsenter -t "$pid" -m -p sh -c '
        case "$6" in /tmp/*) exec 5<"$6" || exit 1 ;; esac
        case "$5" in /tmp/*) exec 4<"$5" || exit 1 ;; esac
        case "$3" in /tmp/*) exec 3<"$3" || exit 1 ;; esac
        mount --bind "$4" /tmp || exit 1
        case "$6" in /tmp/*)
            mkdir -p "$6" && mount --no-canonicalize --bind /proc/self/fd/5 "$6" || exit 1 ;;
        esac
        case "$5" in /tmp/*)
            mkdir -p "$5" && mount --no-canonicalize --bind /proc/self/fd/4 "$5" || exit 1 ;;
        esac
        case "$3" in /tmp/*)
            mkdir -p "$3" && mount --no-canonicalize --bind /proc/self/fd/3 "$3" || exit 1 ;;
        esac
        mount --bind "$1" "$2" || exit 1
        [ -z "$7" ] || mount --bind "$7" "$3/etc/cluster/zr/store.conf"' \
        sh "$ndir/run" "$root/var/cluster/run" "$root" "$ndir/tmp" "$top" "$build" "$conf" ||
        { echo "cluster.sh: cannot lay out the folders of $node" >&2; return 1; }
    # The other nodes' zrgmd sockets, for wake-ups across nodes.
    for ((j = 1; j <= count; j++)); do
        [ "$j" = "$k" ] && continue
        ln -sfn "$root/var/cluster/nodes/node$j/run/zrgmd.node$j.sock" "$ndir/run/zrgmd.node$j.sock"
    done
    ln -sfn "$ndir/run/zrgmd.$node.sock" "$root/var/cluster/run/zrgmd.$node.sock"
    state_set "$root" "ADDR_$node" "10.213.$x.$k"
    state_set "$root" "NODE_$node" "$k"
}

# Starts the pmfd and zrgmd of node K.
start_daemons() {
    local root=$1 node=node$2
    in_node "$root" "$node" "$root/usr/cluster/bin/pmfd" || { echo "cluster.sh: pmfd of $node did not start" >&2; return 1; }
    in_node "$root" "$node" "$root/usr/cluster/bin/zrgmd" || { echo "cluster.sh: zrgmd of $node did not start" >&2; return 1; }
}

in_node() {
    local root=$1 node=$2 pid
    shift 2
    pid=$(state_get "$root" "PID_$node")
    is_node_init "$pid" "$node" || { echo "cluster.sh: node $node is not running" >&2; return 1; }
    # shellcheck disable=SC2046
    nsenter -t "$pid" -n -u -m -p -- env $(store_env "$root" "$(state_get "$root" "NODE_$node")") ZR_ROOT="$root" "$@"
}

cmd_start() {
    local root=$1
    shift
    local count=2 build=${ZR_BUILD_DIR:-$top/build} store=sqlite election="" opt x k p args=()
    # --store takes a value: pulled out before getopts sees the short options.
    while [ $# -gt 0 ]; do
        case $1 in
        --store) [ $# -ge 2 ] || usage; store=$2; shift 2 ;;
        --store=*) store=${1#--store=}; shift ;;
        --lease-ttl) [ $# -ge 2 ] || usage; etcd_lease_ttl=$2; shift 2 ;;
        --election-ms) [ $# -ge 2 ] || usage; election=$2; shift 2 ;;
        *) args+=("$1"); shift ;;
        esac
    done
    set -- "${args[@]}"
    OPTIND=1
    while getopts "n:b:" opt; do
        case $opt in
        n) count=$OPTARG ;;
        b) build=$OPTARG ;;
        *) usage ;;
        esac
    done
    [ $OPTIND -gt $# ] || usage
    case $store in sqlite | etcd) ;; *) die "--store is sqlite or etcd" ;; esac
    if [ -n "$etcd_lease_ttl" ]; then
        [ "$store" = etcd ] || die "--lease-ttl goes with --store etcd"
        case $etcd_lease_ttl in '' | *[!0-9]*) die "--lease-ttl takes whole seconds" ;; esac
        [ "$etcd_lease_ttl" -ge 2 ] && [ "$etcd_lease_ttl" -le 3600 ] || die "--lease-ttl is 2 to 3600 seconds"
    fi
    if [ -n "$election" ]; then
        [ "$store" = etcd ] || die "--election-ms goes with --store etcd"
        case $election in *[!0-9]*) die "--election-ms takes whole milliseconds" ;; esac
        [ "$election" -ge 100 ] && [ "$election" -le 10000 ] || die "--election-ms is 100 to 10000 milliseconds"
    fi
    if [ "$store" = etcd ] && [ -z "$election" ]; then election=300; fi
    case $count in '' | *[!0-9]*) die "-n takes a number of nodes" ;; esac
    [ "$count" -ge 1 ] && [ "$count" -le 9 ] || die "a cluster has 1 to 9 nodes"
    [ "$(id -u)" = 0 ] || die "namespaces and a bridge need root"
    if [ "$store" = etcd ]; then
        for p in etcd openssl curl; do
            command -v "$p" >/dev/null || die "--store etcd needs $p (scripts/deps.sh)"
        done
    fi
    mkdir -p "$root/var/cluster/run" "$root/var/cluster/nodes" "$root/var/cluster/rgm/rt" || die "cannot make $root"
    root=$(cd "$root" && pwd -P)
    [ -f "$(state_file "$root")" ] && die "$root runs a cluster already (cluster.sh stop $root)"
    if [ "$store" = etcd ]; then
        for ((k = 1; k <= 9; k++)); do
            [ -e "$root/var/cluster/nodes/node$k/etcd" ] &&
                die "$root/var/cluster/nodes/node$k/etcd holds a member of an earlier cluster: remove it, or use another root"
        done
    fi
    build=$(cd "$build" 2>/dev/null && pwd -P) || die "no build folder $build"
    link_programs "$root" "$build" || die "the programs are not built in $build"
    if [ "$store" = sqlite ] && [ ! -f "$root/var/cluster/zr/cluster.db" ]; then
        make_store "$root" "$count" || die "cannot make the cluster store under $root"
    fi
    x=$(take_net "$root") || die "no free network 10.213.X.0/24 (X 1..250)"
    local nodes=""
    for ((k = 1; k <= count; k++)); do nodes="$nodes node$k"; done
    : >"$(state_file "$root")"
    state_set "$root" NET "$x"
    state_set "$root" BRIDGE "zrb$x"
    state_set "$root" NODES "${nodes# }"
    state_set "$root" CLIENT "10.213.$x.254"
    state_set "$root" STORE "$store"
    state_set "$root" BUILD "$build"
    [ -z "$election" ] || state_set "$root" ELECTION_MS "$election"
    trap 'cmd_stop "$root" >/dev/null 2>&1' EXIT
    if [ "$store" = etcd ]; then
        state_set "$root" ENDPOINTS "$(etcd_endpoints "$x" "$count" 0)"
        make_tls "$root" "$x" "$count" || die "cannot make the certificates under $(tls_dir "$root")"
        write_store_confs "$root" "$x" "$count" || die "cannot write the store settings under $root"
    fi
    # A hardware address of its own: a bridge without one takes its lowest
    # port's, and changes it when a node's veth goes, which the nodes that
    # answer clients on the bridge straight (a shared address's direct
    # return) would not hear of while their neighbour entry stays confirmed.
    ip link add "zrb$x" address "$(printf '02:13:%02x:00:00:fe' "$x")" type bridge ||
        die "cannot make the bridge zrb$x"
    ip addr add "10.213.$x.254/24" dev "zrb$x" || die "cannot give zrb$x its address"
    ip link set "zrb$x" up || die "cannot bring zrb$x up"
    for ((k = 1; k <= count; k++)); do
        start_node "$root" "$x" "$k" "$count" "$build" || die "node$k did not start"
    done
    if [ "$store" = etcd ]; then
        for ((k = 1; k <= count; k++)); do
            start_member "$root" "$x" "$k" "$count" || die "node$k did not start"
        done
        wait_for 30 members_healthy "$root" "$x" "$count" ||
            die "the etcd members are not healthy (their logs: $root/var/cluster/nodes/*/etcd.log)"
        make_store "$root" "$count" || die "cannot make the cluster in the etcd store"
    fi
    for ((k = 1; k <= count; k++)); do
        start_daemons "$root" "$k" || die "node$k did not start"
    done
    trap - EXIT
    echo "cluster of $count nodes under $root: 10.213.$x.0/24 on bridge zrb$x, store $store"
}

cmd_stop() {
    local root=$1 x node
    root=$(cd "$root" 2>/dev/null && pwd -P) || die "no folder $1"
    [ -f "$(state_file "$root")" ] || die "no cluster runs under $root"
    x=$(state_get "$root" NET)
    for node in $(state_get "$root" NODES); do
        end_node "$root" "$node"
        end_member "$root" "$node"
    done
    # The veth pairs went with their namespaces; the bridge is ours to remove.
    if [ -n "$x" ] && ip link show "zrb$x" >/dev/null 2>&1; then
        ip link del "zrb$x" || echo "cluster.sh: cannot remove the bridge zrb$x" >&2
    fi
    rm -f "$(state_file "$root")"
    [ -n "$x" ] && [ "$(cat "$lockdir/net.$x/owner" 2>/dev/null)" = "$root" ] && rm -rf "$lockdir/net.$x"
    return 0
}

# The running cluster's root, checked to hold node (when given).
cluster_root() {
    local r
    r=$(cd "$1" 2>/dev/null && pwd -P) || die "no folder $1"
    [ -f "$(state_file "$r")" ] || die "no cluster runs under $r"
    if [ -n "${2:-}" ]; then
        state_get "$r" NODES | tr ' ' '\n' | grep -qxF "$2" || die "$2 is not a node of the cluster under $r"
    fi
    echo "$r"
}

cmd_restart() {
    local root=$1 node=$2 k x count
    is_node_init "$(state_get "$root" "PID_$node")" "$node" && die "node $node runs (cluster.sh kill $root $node first)"
    k=$(state_get "$root" "NODE_$node")
    x=$(state_get "$root" NET)
    count=$(state_get "$root" NODES | wc -w)
    state_set "$root" "CUT_$node" 0
    start_node "$root" "$x" "$k" "$count" "$(state_get "$root" BUILD)" ||
        { end_node "$root" "$node"; die "$node did not start"; }
    if [ "$(state_get "$root" STORE)" = etcd ]; then
        if ! start_member "$root" "$x" "$k" "$count" || ! wait_for 30 member_healthy "$root" "$x" "$k"; then
            end_node "$root" "$node"
            die "the etcd member of $node did not rejoin (see $root/var/cluster/nodes/$node/etcd.log)"
        fi
    fi
    start_daemons "$root" "$k" || { end_node "$root" "$node"; die "$node did not start"; }
}

# Cuts the node off the bridge, or heals it: tables of the node's own
# network namespace drop every packet in and out of eth0, and every ARP
# packet (the loopback, and so the node's way to its own member, stays).
cmd_cut() {
    local root=$1 node=$2 how=$3 pid
    pid=$(state_get "$root" "PID_$node")
    is_node_init "$pid" "$node" || die "node $node is not running"
    if [ "$how" = cut ]; then
        [ "$(state_get "$root" "CUT_$node")" = 1 ] && die "$node is cut off already"
        nsenter -t "$pid" -n nft -f - <<'NFT' || die "cannot cut $node off"
table inet zrcut {
    chain in { type filter hook input priority -300; policy accept; iifname "eth0" drop; }
    chain out { type filter hook output priority -300; policy accept; oifname "eth0" drop; }
}
table arp zrcut {
    chain in { type filter hook input priority 0; policy drop; }
    chain out { type filter hook output priority 0; policy drop; }
}
NFT
        state_set "$root" "CUT_$node" 1
    else
        [ "$(state_get "$root" "CUT_$node")" = 1 ] || die "$node is not cut off"
        nsenter -t "$pid" -n nft delete table inet zrcut && nsenter -t "$pid" -n nft delete table arp zrcut ||
            die "cannot heal $node"
        state_set "$root" "CUT_$node" 0
    fi
}

[ $# -ge 2 ] || usage
cmd=$1
root=$2
shift 2
case $cmd in
start) cmd_start "$root" "$@" ;;
stop) [ $# -eq 0 ] || usage; cmd_stop "$root" ;;
kill)
    [ $# -eq 1 ] || usage
    root=$(cluster_root "$root" "$1") || exit 1
    is_node_init "$(state_get "$root" "PID_$1")" "$1" || die "node $1 is not running"
    end_node "$root" "$1"
    end_member "$root" "$1"
    state_set "$root" "CUT_$1" 0
    ;;
restart)
    [ $# -eq 1 ] || usage
    root=$(cluster_root "$root" "$1") || exit 1
    cmd_restart "$root" "$1"
    ;;
cut | heal)
    [ $# -eq 1 ] || usage
    root=$(cluster_root "$root" "$1") || exit 1
    cmd_cut "$root" "$1" "$cmd"
    ;;
exec)
    [ $# -ge 2 ] || usage
    root=$(cd "$root" 2>/dev/null && pwd -P) || die "no folder $root"
    node=$1
    shift
    in_node "$root" "$node" "$@"
    ;;
info)
    [ $# -eq 0 ] || usage
    root=$(cluster_root "$root") || exit 1
    cat "$(state_file "$root")"
    ;;
*) usage ;;
esac
