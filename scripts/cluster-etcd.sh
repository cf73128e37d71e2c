# shellcheck shell=bash
# cluster-etcd.sh - the etcd side of scripts/cluster.sh (sourced, not run):
# a certificate authority and certificates made with openssl, one etcd
# member in each node's namespaces, their health, and the store settings
# the nodes and the root namespace read.
#
# Layout under ROOT:
#   etc/cluster/zr/store.conf          the settings seen from the root namespace
#   etc/cluster/zr/tls/ca.crt          the cluster's CA (its key is dropped once
#                                      the certificates are signed)
#   etc/cluster/zr/tls/client.{crt,key} the one client certificate of the
#                                      cluster's programs
#   var/cluster/nodes/<node>/tls/member.{crt,key}  the member's certificate
#                                      (server and peer), SAN its address
#   var/cluster/nodes/<node>/etcd      the member's data
#   var/cluster/nodes/<node>/etcd.log  what the member wrote
#   var/cluster/nodes/<node>/store.conf the node's settings, its own member
#                                      first, bound over etc/cluster/zr/store.conf
#                                      inside the node
# shellcheck disable=SC2154

etcd_client_port=2379
etcd_peer_port=2380
etcd_prefix=/zrcluster/
etcd_lease_ttl=""  # --lease-ttl: written into store.conf when given

tls_dir() { echo "$1/etc/cluster/zr/tls"; }
member_url() { echo "https://10.213.$1.$2:$etcd_client_port"; }
peer_url() { echo "https://10.213.$1.$2:$etcd_peer_port"; }

# The client URLs of the members, the one of node $3 first (0: in id order).
etcd_endpoints() {
    local x=$1 count=$2 first=$3 k list=""
    [ "$first" != 0 ] && list=$(member_url "$x" "$first")
    for ((k = 1; k <= count; k++)); do
        [ "$k" = "$first" ] && continue
        list="$list${list:+,}$(member_url "$x" "$k")"
    done
    echo "$list"
}

# Signs a certificate for key $2 with the CA of $1: subject $3, the
# extensions of the file $4, into $5.
sign_cert() {
    local dir=$1 key=$2 subj=$3 ext=$4 out=$5
    openssl req -new -key "$key" -subj "$subj" -out "$out.csr" 2>/dev/null &&
        openssl x509 -req -in "$out.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
            -days 30 -sha256 -extfile "$ext" -out "$out" 2>/dev/null
    local rc=$?
    rm -f "$out.csr"
    return $rc
}

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

# The CA, a member certificate for each node (server and peer: its address
# as SAN) and the client certificate. Keys are owner-only; the CA's key is
# removed at the end, so that nothing else can be signed by it.
make_tls() {
    local root=$1 x=$2 count=$3 dir k ndir ext rc=0
    dir=$(tls_dir "$root")
    (
        umask 077
        mkdir -p "$dir" || exit 1
        new_key "$dir/ca.key" &&
            openssl req -x509 -new -key "$dir/ca.key" -subj "/CN=zrcl cluster CA" -days 30 -sha256 \
                -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
                -out "$dir/ca.crt" 2>/dev/null || exit 1
        ext="$dir/ext.cnf"
        for ((k = 1; k <= count; k++)); do
            ndir="$root/var/cluster/nodes/node$k/tls"
            mkdir -p "$ndir" || exit 1
            printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
                "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=IP:10.213.$x.$k" >"$ext"
            new_key "$ndir/member.key" &&
                sign_cert "$dir" "$ndir/member.key" "/CN=node$k" "$ext" "$ndir/member.crt" || exit 1
        done
        printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
            "extendedKeyUsage=clientAuth" >"$ext"
        new_key "$dir/client.key" &&
            sign_cert "$dir" "$dir/client.key" "/CN=zrcluster" "$ext" "$dir/client.crt" || exit 1
        rm -f "$ext" "$dir/ca.key" "$dir/ca.srl"
        chmod 0644 "$dir/ca.crt" "$dir/client.crt"
    ) || rc=1
    rm -f "$dir/ca.key" "$dir/ext.cnf"
    return $rc
}

# Writes the settings file $1 with the endpoints $3.
write_store_conf() {
    local file=$1 root=$2 endpoints=$3 dir tmp
    dir=$(tls_dir "$root")
    tmp="$file.tmp.$$"
    mkdir -p "$(dirname "$file")" || return 1
    cat >"$tmp" <<EOF || return 1
# The cluster store of this cluster, written by scripts/cluster.sh start:
# its etcd members, reached over TLS with the cluster's client certificate.
backend = etcd
endpoints = $endpoints
prefix = $etcd_prefix
ca_file = $dir/ca.crt
cert_file = $dir/client.crt
key_file = $dir/client.key
EOF
    [ -z "$etcd_lease_ttl" ] || echo "lease_ttl = $etcd_lease_ttl" >>"$tmp" || return 1
    mv "$tmp" "$file"
}

# The settings seen from the root namespace (every member, in id order) and
# each node's own (its member first).
write_store_confs() {
    local root=$1 x=$2 count=$3 k
    write_store_conf "$root/etc/cluster/zr/store.conf" "$root" "$(etcd_endpoints "$x" "$count" 0)" || return 1
    for ((k = 1; k <= count; k++)); do
        write_store_conf "$root/var/cluster/nodes/node$k/store.conf" "$root" "$(etcd_endpoints "$x" "$count" "$k")" ||
            return 1
    done
}

# Starts the etcd member of node K inside its namespaces, as a child of the
# node's init (so that the node's death ends it), and records its pid as
# this namespace sees it. A member with data already (a node restarted)
# rejoins with it; the cluster flags then do not apply. Pre-vote keeps a
# member that was cut off and comes back from forcing an election on the
# others (their stalled renewals would fence them).
start_member() {
    local root=$1 x=$2 k=$3 count=$4
    local node="node$k" ndir="$root/var/cluster/nodes/node$k" init nspid c j cluster="" state=new timing=()
    local election
    init=$(state_get "$root" "PID_$node")
    election=$(state_get "$root" ELECTION_MS)
    [ -z "$election" ] || timing=(--election-timeout "$election" --heartbeat-interval "$((election / 10))")
    for ((j = 1; j <= count; j++)); do cluster="$cluster${cluster:+,}node$j=$(peer_url "$x" "$j")"; done
    [ -d "$ndir/etcd/member" ] && state=existing
    nspid=$(nsenter -t "$init" -n -u -m -p -- sh -c '
        log=$1; shift
        etcd "$@" </dev/null >>"$log" 2>&1 &
        echo $!' sh "$ndir/etcd.log" \
        --name "$node" --data-dir "$ndir/etcd" \
        --listen-client-urls "$(member_url "$x" "$k")" --advertise-client-urls "$(member_url "$x" "$k")" \
        --listen-peer-urls "$(peer_url "$x" "$k")" --initial-advertise-peer-urls "$(peer_url "$x" "$k")" \
        --initial-cluster "$cluster" --initial-cluster-state "$state" --initial-cluster-token "zrcl-$x" \
        --trusted-ca-file "$(tls_dir "$root")/ca.crt" --client-cert-auth \
        --cert-file "$ndir/tls/member.crt" --key-file "$ndir/tls/member.key" \
        --peer-trusted-ca-file "$(tls_dir "$root")/ca.crt" --peer-client-cert-auth \
        --peer-cert-file "$ndir/tls/member.crt" --peer-key-file "$ndir/tls/member.key" \
        --auto-compaction-mode periodic --auto-compaction-retention 5m --pre-vote "${timing[@]}") ||
        { echo "cluster.sh: the etcd member of $node did not start" >&2; return 1; }
    # Its pid here: the child of the node's init whose pid in the node is nspid.
    for c in $(cat "/proc/$init/task/$init/children" 2>/dev/null); do
        if [ "$(sed -n 's/^NSpid:.*[[:space:]]\([0-9]*\)$/\1/p' "/proc/$c/status" 2>/dev/null)" = "$nspid" ]; then
            state_set "$root" "ETCD_PID_$node" "$c"
            return 0
        fi
    done
    echo "cluster.sh: the etcd member of $node ended at once (see $ndir/etcd.log)" >&2
    return 1
}

# Whether the member of node K says it is healthy (it has a leader and
# answers), asked from this namespace over TLS with the client certificate.
member_healthy() {
    local root=$1 x=$2 k=$3 dir
    dir=$(tls_dir "$root")
    curl -s -m 1 --cacert "$dir/ca.crt" --cert "$dir/client.crt" --key "$dir/client.key" \
        "$(member_url "$x" "$k")/health" 2>/dev/null | grep -q '"health":"true"'
}

members_healthy() {
    local root=$1 x=$2 count=$3 k
    for ((k = 1; k <= count; k++)); do
        member_healthy "$root" "$x" "$k" || return 1
    done
}

# Whether pid is the etcd member of node (its data folder under root).
is_member() {
    local pid=$1 root=$2 node=$3
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = etcd ] || return 1
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$root/var/cluster/nodes/$node/etcd"
}

# Ends the member of node by its pid (when it still runs: the node's death
# ends it too).
end_member() {
    local root=$1 node=$2 pid
    pid=$(state_get "$root" "ETCD_PID_$node")
    if is_member "$pid" "$root" "$node"; then
        kill -KILL "$pid" 2>/dev/null
        wait_for 10 test ! -d "/proc/$pid" || echo "cluster.sh: the etcd member of $node (pid $pid) did not end" >&2
    elif [ -n "$pid" ] && [ "$pid" != 0 ]; then
        # Killed with its node, it may still be on its way out.
        wait_for 5 test ! -d "/proc/$pid"
    fi
    [ -n "$pid" ] && state_set "$root" "ETCD_PID_$node" 0
    return 0
}
