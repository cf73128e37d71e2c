#!/usr/bin/env bash
# The systemd units of pmfd and zrgmd: systemd-analyze verify finds nothing
# to say about them (skipped where it is missing), their settings are the
# ones the daemons rely on, and each daemon in the foreground tells a
# Type=notify service manager that it is ready, once it is.
# usage: test_units.sh PMFD ZRGMD ZRCTL SOURCE_DIR
set -u
pmfd=$1 zrgmd=$2 zrctl=$3 src=$4
tmp=$(mktemp -d /tmp/zrunits.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Settings the daemons rely on.
for want in "pmfd:Type=notify" "pmfd:ExecStart=/usr/cluster/bin/pmfd -f" "pmfd:Restart=on-failure" \
    "pmfd:KillMode=process" "zrgmd:Type=notify" "zrgmd:ExecStart=/usr/cluster/bin/zrgmd -f" \
    "zrgmd:Restart=on-failure" "zrgmd:Requires=pmfd.service" "zrgmd:After=pmfd.service network-online.target"; do
    unit=${want%%:*} line=${want#*:}
    grep -qxF "$line" "$src/dist/systemd/$unit.service" || fail "$unit.service has no line '$line'"
done

# systemd-analyze verify, on copies whose programs are the built ones.
if command -v systemd-analyze >/dev/null 2>&1; then
    sed "s|/usr/cluster/bin/pmfd|$pmfd|" "$src/dist/systemd/pmfd.service" >"$tmp/pmfd.service"
    sed "s|/usr/cluster/bin/zrgmd|$zrgmd|" "$src/dist/systemd/zrgmd.service" >"$tmp/zrgmd.service"
    out=$(systemd-analyze verify --man=no "$tmp/pmfd.service" "$tmp/zrgmd.service" 2>&1)
    rc=$?
    [ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $rc): $out"
else
    echo "systemd-analyze is not installed: the units' syntax is not verified"
fi

# Readiness through NOTIFY_SOCKET: what each daemon sends, and when.
export ZR_ROOT=$tmp/root
mkdir -p "$ZR_ROOT"
"$zrctl" cluster create c >/dev/null && "$zrctl" node add "$(uname -n)" 1 >/dev/null || fail "no store"
notified() { # PROGRAM SOCKET_WHOSE_PRESENCE_MEANS_READY: prints what came, within 10 s
    python3 - "$@" <<'PY'
import os, socket, subprocess, sys, time
prog, ready_path, sock_path = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sock_path)
s.settimeout(10)
env = dict(os.environ, NOTIFY_SOCKET=sock_path)
p = subprocess.Popen([prog, "-f"], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    msg = s.recv(4096).decode()
    # Ready means its socket is there already.
    print(msg.strip(), "ready" if os.path.exists(ready_path) else "early")
except socket.timeout:
    print("nothing")
finally:
    p.terminate()
    p.wait(timeout=30)
PY
}
got=$(notified "$pmfd" "$ZR_ROOT/var/cluster/run/pmfd.sock" "$tmp/n1")
[ "$got" = "READY=1 ready" ] || fail "pmfd -f told its service manager '$got'"
got=$(notified "$zrgmd" "$ZR_ROOT/var/cluster/run/zrgmd.$(uname -n).sock" "$tmp/n2")
[ "$got" = "READY=1 ready" ] || fail "zrgmd -f told its service manager '$got'"
exit $failed
