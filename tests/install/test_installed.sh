#!/usr/bin/env bash
# The Debian packages as an operator installs them: into a clean root with
# dpkg (--root, maintainer scripts run outside a chroot with DPKG_ROOT), the
# demo's main steps run against the installed files only, then a purge that
# leaves nothing behind.
#
# usage: tests/install/test_installed.sh DEBDIR
#
# DEBDIR holds the packages of scripts/package.sh. The clean root is
# mktemp -d /tmp/zrinst.XXXXXX, also the platform's ZR_ROOT; the installed
# programs find libzrha there through LD_LIBRARY_PATH (the packages' programs
# look for it in the system's library folder). Exit status: 0 every step
# did what it should; 1 a step failed (the reason on standard error); 2 usage.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: tests/install/test_installed.sh DEBDIR" >&2; exit 2; }
debs=$(cd "$1" && pwd)
. "$top/scripts/demo-lib.sh"

root=$(mktemp -d /tmp/zrinst.XXXXXX)
inst=$(mktemp -d /tmp/zrinst-web.XXXXXX)
export ZR_ROOT=$root
bin=$root/usr/cluster/bin
node=$(uname -n)
rg=inst-${root##*.}
installed=0
cleanup() {
    local status=$? pids
    set +e
    trap - EXIT
    if [ -x "$bin/zrctl" ]; then timeout 60 "$bin/zrctl" node stop >/dev/null 2>&1; fi
    mapfile -t pids < <(root_processes | cut -d' ' -f1)
    [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null
    [ $installed -eq 1 ] && dpkg_root -P zrcluster-cvn libzrha-dev zrcluster libzrha1 >/dev/null 2>&1
    rm -f "/tmp/.${rg}_web.sock"
    rm -rf "$root" "$inst"
    exit $status
}
trap cleanup EXIT

dpkg_root() {
    local force=()
    [ "$(id -u)" -eq 0 ] || force=(--force-not-root)
    # The clean root has no libc, shell or nginx of its own: the host's serve.
    dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends "${force[@]}" "$@"
}

step "1. Install the packages into a clean root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
for p in libzrha1 zrcluster zrcluster-cvn libzrha-dev; do
    ls "$debs/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p in $debs"
done
dpkg_root -i "$debs"/libzrha1_*.deb "$debs"/zrcluster_*.deb "$debs"/zrcluster-cvn_*.deb "$debs"/libzrha-dev_*.deb \
    >"$root.dpkg.log" 2>&1 || { cat "$root.dpkg.log" >&2; rm -f "$root.dpkg.log"; fail "dpkg -i failed"; }
rm -f "$root.dpkg.log"
installed=1
libdir=$(dirname "$(find "$root/usr/lib" -name 'libzrha.so.1' | head -n 1)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "libzrha.so.1 is not installed"
export LD_LIBRARY_PATH=$libdir
for f in usr/cluster/bin/pmfd usr/cluster/bin/pmfadm usr/cluster/bin/hatimerun usr/cluster/bin/zrgmd \
    usr/cluster/bin/zrctl usr/sbin/zrctl opt/ORNX/cvn/bin/cvn_probe opt/ORNX/cvn/bin/cvn_svc_start \
    opt/ORNX/lhost/bin/lhost_start usr/include/zrha.h lib/systemd/system/pmfd.service \
    lib/systemd/system/zrgmd.service usr/share/bash-completion/completions/zrctl \
    usr/share/zrcluster/types/ORNX.cvn usr/share/zrcluster/cvn-instance/make-instance; do
    [ -e "$root/$f" ] || fail "/$f is not installed"
done
# The process monitor and the timed runner work while the store is broken:
# they load neither libzrha nor SQLite; pmfd's log is libzrsyslog beside it.
for p in pmfd pmfadm hatimerun; do
    libs=$(ldd "$bin/$p") || fail "ldd $bin/$p failed"
    ! grep -q 'libzrha\|libsqlite3' <<<"$libs" || fail "$p loads libzrha or SQLite: $libs"
done
syslog_lib=$(ldd "$bin/pmfd" | awk '$1 == "libzrsyslog.so" { print $3 }')
[ -n "$syslog_lib" ] && [ "$(realpath "$syslog_lib")" = "$root/usr/cluster/lib/libzrsyslog.so" ] ||
    fail "pmfd does not load $root/usr/cluster/lib/libzrsyslog.so: $(ldd "$bin/pmfd")"
say "installed: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Version}, ' | sed 's/, $//')"

step "2. man, completion and the units of the installed files"
page=$(MANPATH=$root/usr/share/man man -P cat zrctl 2>/dev/null | head -n 5)
grep -q "zrctl - administer the cluster" <<<"$page" || fail "man zrctl shows no page: $page"
say "man zrctl: $(grep -m1 'zrctl -' <<<"$page" | sed 's/^ *//')"
for p in pmfd pmfadm hatimerun zrgmd cvn_svc_stop cvn_probe cvn_pmf_action lhost_stop; do
    MANPATH=$root/usr/share/man man -w "$p" >/dev/null 2>&1 || fail "no manual page for $p"
done
MANPATH=$root/usr/share/man man -w 5 zrcluster-type >/dev/null 2>&1 || fail "no manual page zrcluster-type(5)"
bash -c '. "$1" && complete -p zrctl' _ "$root/usr/share/bash-completion/completions/zrctl" |
    grep -qx "complete -F _zrctl zrctl" || fail "the installed completion does not complete zrctl"
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$inst/units"
    for u in pmfd zrgmd; do
        sed "s|/usr/cluster/bin|$bin|" "$root/lib/systemd/system/$u.service" >"$inst/units/$u.service"
    done
    out=$(systemd-analyze verify --man=no "$inst/units/pmfd.service" "$inst/units/zrgmd.service" 2>&1) &&
        [ -z "$out" ] || fail "systemd-analyze verify: $out"
    say "systemd-analyze verify: the installed units are sound"
fi

step "3. A cluster of this node with the installed types; a web server with two instances"
z() {
    say "\$ zrctl $*"
    "$bin/zrctl" "$@"
}
z cluster create inst
z node add "$node" 1
z type register "$root/usr/share/zrcluster/types/ORNX.lhost"
z type register "$root/usr/share/zrcluster/types/ORNX.cvn"
p1=$(free_port) || fail "no free loopback port"
p2=$(free_port "$p1") || fail "no free loopback port"
kit=$root/usr/share/zrcluster/cvn-instance/make-instance
"$kit" "$inst/plain" "$p1" && "$kit" -s "$inst/secure" "$p2" || fail "the installed kit made no instances"
z group create "$rg" -p Nodelist="$node"
z resource create web-lh -g "$rg" -t ORNX.lhost -x HostnameList=127.0.0.1
z resource create web -g "$rg" -t ORNX.cvn -p Scalable=TRUE -p Port_list="$p1/tcp,$p2/tcp" \
    -p Network_resources_used=web-lh -x Confdir_list="$inst/plain,$inst/secure" -x Probe_timeout=2 \
    -p Thorough_probe_interval=2 -p Retry_count=4 -p Retry_interval=60

step "4. The node's daemons, with metrics, and the group online"
p3=$(free_port "$p1" "$p2") || fail "no free loopback port"
conf=$root/etc/cluster/zr/zrgmd.conf
grep -q '^#metrics = 127.0.0.1:9464' "$conf" || fail "the installed $conf does not show the metrics setting"
echo "metrics = 127.0.0.1:$p3" >>"$conf"
z node start
z online "$rg"
for url in "http://127.0.0.1:$p1/" "https://127.0.0.1:$p2/"; do
    wait_for 10 answers "$url" || fail "$url does not answer"
    say "$url answers"
done

parsed() { /usr/bin/python3 "$top/tests/dist/parse_metrics.py" "$1"; }
curl -sf -m 5 "http://127.0.0.1:$p3/metrics" >"$inst/metrics" || fail "zrgmd serves no metrics on port $p3"
parsed "$inst/metrics" >"$inst/samples" || fail "the metrics do not parse"
grep -qxF "zr_group_state{group=\"$rg\",node=\"$node\",state=\"ONLINE\"} 1.0 [gauge]" "$inst/samples" ||
    fail "the metrics do not show $rg online: $(grep zr_group_state "$inst/samples")"
say "curl http://127.0.0.1:$p3/metrics: $(grep -c . "$inst/samples") samples, $rg ONLINE on $node"

step "5. An instance killed: the process monitor brings it back"
wait_for 20 status_is web OK || fail "resource web is not OK"
mapfile -t old < <(instance_pids "$inst/secure")
[ ${#old[@]} -gt 0 ] || fail "no nginx runs for the secure instance"
kill -KILL "${old[@]}"
back() {
    local now
    now=$(instance_pids "$1" | head -n 1)
    [ -n "$now" ] && [ "$now" != "$2" ] && answers "$3"
}
wait_for 20 back "$inst/secure" "${old[0]}" "https://127.0.0.1:$p2/" || fail "the secure instance did not come back"
say "the secure instance answers again (nginx $(instance_pids "$inst/secure" | head -n 1))"

step "6. zrgmd killed: pmfd brings it back, the servers stay"
gmd=$(cat "$root/var/cluster/run/zrgmd.$node.lock")
plain_pid=$(instance_pids "$inst/plain" | head -n 1)
kill -KILL "$gmd"
new_gmd() { local p; p=$(cat "$root/var/cluster/run/zrgmd.$node.lock" 2>/dev/null); [ -n "$p" ] && [ "$p" != "$gmd" ] && [ -d "/proc/$p" ]; }
wait_for 10 new_gmd || fail "zrgmd did not come back"
[ "$(instance_pids "$inst/plain" | head -n 1)" = "$plain_pid" ] || fail "the plain instance was restarted"
say "zrgmd $gmd killed, zrgmd $(cat "$root/var/cluster/run/zrgmd.$node.lock") runs; nginx $plain_pid still serves"
wait_for 20 status_is web OK || fail "resource web is not OK again"
show_status

step "7. Offline, node stop, purge"
z offline "$rg"
z node stop
"$bin/zrctl" metrics >"$inst/metrics" && parsed "$inst/metrics" >"$inst/samples" || fail "zrctl metrics failed"
grep -qxF "zr_resource_restarts_total{by=\"pmfd\",group=\"$rg\",node=\"$node\",resource=\"web\"} 1.0 [counter]" \
    "$inst/samples" || fail "zrctl metrics does not count the restart: $(grep restarts "$inst/samples")"
say "zrctl metrics (from the store, zrgmd stopped): the instance's restart is counted"
wait_for 5 eval '[ -z "$(root_processes)" ]' || fail "processes of the root still run: $(root_processes)"
rm -f "/tmp/.${rg}_web.sock"
dpkg_root -P zrcluster-cvn libzrha-dev zrcluster libzrha1 >/dev/null || fail "dpkg -P failed"
installed=0
# Left alone: dpkg's own database, and the empty state folder of
# deb-systemd-helper (on a real machine systemd's, there before and after).
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
    ! -path './var/lib/dpkg/*' ! \( -path './var/lib/systemd' -empty \) | sort)
[ -z "$left" ] || { find "$root" -mindepth 1 -ls >&2; fail "the purge left: $(echo $left)"; }
info=$(ls "$root/var/lib/dpkg/info" | grep -vx format || true)
[ -z "$info" ] || fail "dpkg still knows files of: $(echo $info)"
say "purged: nothing is left in the root but dpkg's own empty database"
