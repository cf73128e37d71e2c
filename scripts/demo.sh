#!/usr/bin/env bash
# The main job: a one-node cluster on a private root keeping a real web
# server available.
#
# usage: scripts/demo.sh [--keep]
#
# Installs what is missing (scripts/deps.sh), builds into build/, installs
# into a private root (mktemp -d /tmp/zrdemo.XXXXXX, ZR_ROOT), makes a
# one-node cluster of this host with a logical hostname on 127.0.0.1 and a
# web server resource serving two nginx instances on two free loopback
# ports (one plain, one TLS whose key's passphrase is read from keypass),
# brings the group online and shows, with the status table between the
# steps: the service answering; an instance killed and brought back by the
# process monitor; an instance hung and restarted by the fault monitor; the
# system log messages of these events; a clean offline with nothing left
# running. The private root is removed at the end unless --keep is given.
#
# Exit status: 0 every step did what it should, 1 a step failed (the
# reason on standard error), 2 usage error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/demo-lib.sh"

keep=0
for arg in "$@"; do
    case $arg in
    --keep) keep=1 ;;
    -h | --help) sed -n '5p' "$0" | sed 's/^# //'; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--keep]" >&2; exit 2 ;;
    esac
done

"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build" -DZR_TESTS=OFF -DZR_BENCH=OFF

started=$(now_ms)
root=$(mktemp -d /tmp/zrdemo.XXXXXX)
export ZR_ROOT=$root
bin=$root/usr/cluster/bin
node=$(uname -n)
kit=$top/examples/cvn-instance
plain=$root/web/plain
secure=$root/web/secure
# The fault monitor's notification socket is named after the group in /tmp:
# a group name of this run's own keeps runs side by side apart.
rg=demo-${root##*.}
lh="web-lh"
web=web
node_started=0
stopped=()

cleanup() {
    local status=$?
    local -a pids
    set +e
    trap - EXIT INT TERM
    [ ${#stopped[@]} -gt 0 ] && kill -CONT "${stopped[@]}" 2>/dev/null
    if [ $node_started -eq 1 ]; then
        say "demo: stopping the node's daemons"
        timeout 60 "$bin/zrctl" node stop >/dev/null 2>&1
    fi
    log_stop
    mapfile -t pids < <(root_processes | cut -d' ' -f1)
    if [ ${#pids[@]} -gt 0 ]; then
        say "demo: ending what is left of the private root: ${pids[*]}"
        kill -TERM "${pids[@]}" 2>/dev/null
        if ! wait_for 3 none_left; then
            mapfile -t pids < <(root_processes | cut -d' ' -f1)
            kill -KILL "${pids[@]}" 2>/dev/null
        fi
    fi
    [ -S "/tmp/.${rg}_${web}.sock" ] && rm -f "/tmp/.${rg}_${web}.sock"
    if [ $keep -eq 1 ]; then
        say "private root kept: $root"
    else
        rm -rf "$root"
        say "private root removed: $root"
    fi
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

none_left() { [ -z "$(root_processes)" ]; }
zr() {
    say "\$ zrctl $*"
    "$bin/zrctl" "$@"
}
# back DIR OLDPID URL: the instance runs a new nginx and URL answers.
back() {
    local now
    now=$(instance_pids "$1" | head -n 1)
    [ -n "$now" ] && [ "$now" != "$2" ] && answers "$3"
}
curl_both() {
    local url
    for url in "http://127.0.0.1:$p1/" "https://127.0.0.1:$p2/"; do
        say "\$ curl $url"
        http_get "$url" | sed 's/^/    /'
        [ "${PIPESTATUS[0]}" -eq 0 ] || fail "$url does not answer"
    done
}

step "1. Install into a private root"
cmake --install "$top/build" --prefix "$root" >/dev/null
say "ZR_ROOT=$root"
say "platform commands in $bin: $(cd "$bin" && echo *)"
say "the web server type's programs in $root/opt/ORNX/cvn/bin (its RT_basedir)"
log_setup

step "2. A one-node cluster, its types, a logical hostname and a web server with two instances"
zr cluster create demo
zr node add "$node" 1
zr type register "$root/usr/share/zrcluster/types/ORNX.lhost"
zr type register "$root/usr/share/zrcluster/types/ORNX.cvn"
p1=$(free_port) || fail "no free loopback port"
p2=$(free_port "$p1") || fail "no free loopback port"
say "\$ make-instance $plain $p1"
"$kit/make-instance" "$plain" "$p1"
say "\$ make-instance -s $secure $p2    (TLS, passphrase-protected key, passphrase in keypass)"
"$kit/make-instance" -s "$secure" "$p2"
log_mark
zr group create "$rg" -p Nodelist="$node"
zr resource create "$lh" -g "$rg" -t ORNX.lhost -x HostnameList=127.0.0.1
# Two instances in one resource make it scalable; small probe times let a
# hung instance be found within seconds (Retry_count thorough probes fit in
# Retry_interval).
zr resource create "$web" -g "$rg" -t ORNX.cvn -p Scalable=TRUE \
    -p Port_list="$p1/tcp,$p2/tcp" -p Network_resources_used="$lh" \
    -x Confdir_list="$plain,$secure" -x Probe_timeout=2 \
    -p Thorough_probe_interval=2 -p Retry_count=4 -p Retry_interval=60
show_status

log_since
step "3. The node's process monitor and resource group manager; the group online"
log_mark
say "\$ zrctl node start"
out=$("$bin/zrctl" node start) || fail "zrctl node start failed"
node_started=1
say "$out"
pmfd_pid=$(sed -n 's/^pmfd started (pid \([0-9]*\))$/\1/p' <<<"$out")
gmd_pid=$(sed -n 's/^zrgmd started (pid \([0-9]*\))$/\1/p' <<<"$out")
log_patterns+=("pmfd[$pmfd_pid]" "zrgmd[$gmd_pid]")
zr online "$rg" || fail "the group did not come online"
show_status
curl_both
log_since "-> ONLINE"

step "4. An instance killed: the process monitor brings it back"
wait_for 20 status_is "$web" OK || fail "resource $web is not OK before the kill"
mapfile -t old < <(instance_pids "$secure")
[ ${#old[@]} -gt 0 ] || fail "no nginx runs for $secure"
log_mark
t=$(now_ms)
say "\$ kill -KILL ${old[*]}    (the nginx of the secure instance on port $p2)"
kill -KILL "${old[@]}"
wait_for 20 back "$secure" "${old[0]}" "https://127.0.0.1:$p2/" ||
    fail "the secure instance did not come back within 20 s"
say "the secure instance answers again after $(since "$t"): pmfd ran the action program, the fault monitor allowed the restart, and the new nginx (pid $(instance_pids "$secure" | head -n 1)) read its passphrase from keypass again"
curl_both
log_since "restarting"
show_status

step "5. An instance hung: the fault monitor restarts the service"
wait_for 20 status_is "$web" OK || fail "resource $web is not OK before the hang"
say "the fault monitor's next probe sweep found both instances well: resource $web is OK again"
mapfile -t old < <(instance_pids "$plain")
[ ${#old[@]} -gt 0 ] || fail "no nginx runs for $plain"
log_mark
t=$(now_ms)
say "\$ kill -STOP ${old[*]}    (the nginx of the plain instance on port $p1)"
kill -STOP "${old[@]}"
stopped=("${old[@]}")
say "its port still accepts connections (the kernel completes them) but nothing answers: the fault monitor's HTTP probe times out (Probe_timeout 2 s)"
wait_for 30 back "$plain" "${old[0]}" "http://127.0.0.1:$p1/" ||
    fail "the plain instance was not restarted within 30 s"
say "the plain instance answers again after $(since "$t"): the fault monitor ran the resource's STOP and START methods (new nginx pid $(instance_pids "$plain" | head -n 1))"
left=()
for p in "${stopped[@]}"; do [ -d "/proc/$p" ] && left+=("$p"); done
if [ ${#left[@]} -gt 0 ]; then
    kill -CONT "${left[@]}" 2>/dev/null || true
    say "resumed the stopped processes that still exist: ${left[*]}"
else
    say "the stopped processes are gone: the STOP method ended them"
fi
stopped=()
curl_both
log_since "cvn_svc_start]"
show_status

step "6. A clean offline"
log_mark
zr offline "$rg" || fail "the group did not go offline"
show_status
say "\$ zrctl node stop"
"$bin/zrctl" node stop || fail "zrctl node stop failed"
node_started=0
log_since "pmfd"
log_stop
sock=/tmp/.${rg}_${web}.sock
if [ -S "$sock" ]; then
    rm -f "$sock"
    say "the fault monitor's notification socket $sock outlived the monitor: removed"
fi
wait_for 5 none_left || fail "processes of the private root still run: $(root_processes)"
say "no process of the private root runs any more"
for port in "$p1" "$p2"; do
    ! answers "http://127.0.0.1:$port/" || fail "port $port still answers"
done
say "nothing answers on ports $p1 and $p2"
say
say "demo done in $(since "$started") after the build"
