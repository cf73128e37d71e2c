# shellcheck shell=bash
# demo-lib.sh - helpers of scripts/demo.sh (sourced, not run): waits that
# poll with a deadline, the processes of a web server instance and of the
# private root, free loopback ports, and the system log of the demo.
#
# Expects from the caller: $root (the private root), $bin (its
# usr/cluster/bin), $node (this node's name), $rg (the demo's group).
# shellcheck disable=SC2154

say() { printf '%s\n' "$*"; }
step() { printf '\n==== %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

now_ms() { local t; t=$(date +%s%N); echo $((t / 1000000)); }
since() { local d=$(($(now_ms) - $1)); printf '%d.%01d s' $((d / 1000)) $((d % 1000 / 100)); }

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds
# (status 0) or SECONDS have passed (status 1).
wait_for() {
    local secs=$1 i
    shift
    for ((i = 0; i < secs * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# The ports in use on this machine (any state), from the kernel's tables.
ports_in_use() {
    local f sl laddr rest
    for f in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$f" ] || continue
        # Through cat, which reads the table in large blocks: bash's read
        # takes a file a byte at a time, and the kernel makes the table
        # again at each read (13 s for 3000 sockets here).
        while read -r sl laddr rest; do
            [ "$sl" = sl ] && continue
            echo $((16#${laddr##*:}))
        done < <(cat "$f")
    done
}

# free_port [TAKEN...]: a loopback port that no socket uses now and that is
# not among TAKEN.
free_port() {
    local used p i
    used=" $(ports_in_use | tr '\n' ' ') $* "
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 40000))
        case $used in *" $p "*) continue ;; esac
        echo "$p"
        return 0
    done
    return 1
}

# The nginx processes of an instance directory: its master (from its pid
# file, if that process is this instance's nginx) and the master's children.
instance_pids() {
    local dir=$1 master args
    master=$(cat "$dir/logs/nginx.pid" 2>/dev/null) || return 0
    [ -n "$master" ] && [ -r "/proc/$master/cmdline" ] || return 0
    args=$(tr '\0' ' ' <"/proc/$master/cmdline" 2>/dev/null) || return 0
    case $args in *nginx*" -p $dir/ "*) ;; *) return 0 ;; esac
    echo "$master"
    ps -o pid= --ppid "$master" 2>/dev/null | tr -d ' ' || true
}

# The processes whose command line names the private root (every process
# the demo's cluster started does), one "PID COMMAND" line each.
root_processes() {
    local d pid args
    for d in /proc/[0-9]*; do
        pid=${d#/proc/}
        [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
        mapfile -d "" args 2>/dev/null <"$d/cmdline" || continue
        case "${args[*]}" in *"$root/"*) echo "$pid ${args[*]}" ;; esac
    done
}

# http_get URL: "HTTP <code>: <body>" for a page served here (TLS not
# verified: the secure instance's certificate is self-signed).
http_get() {
    local out
    out=$(curl -sk -m 3 -w '\n%{http_code}' "$1" 2>/dev/null) || return 1
    [ "${out##*$'\n'}" = 200 ] || return 1
    out=${out%$'\n'*}
    printf 'HTTP 200: %s\n' "${out%$'\n'}"
}
answers() { curl -sk -m 2 -o /dev/null "$1" 2>/dev/null; }

# res_status R: the resource's status on this node, as the status table shows it.
res_status() {
    "$bin/zrctl" status 2>/dev/null | awk -v r="$1" -v n="$node" '$1 == r && $3 == n { print $5; exit }'
}
status_is() { [ "$(res_status "$1")" = "$2" ]; }

show_status() {
    say "---- zrctl status"
    # Status 3 says something is faulted or degraded: the demo shows that on purpose.
    # (The status is taken with ||, so that errexit does not end the group first.)
    { rc=0; "$bin/zrctl" status || rc=$?; [ $rc -eq 0 ] || [ $rc -eq 3 ]; } | sed 's/^/    /'
}

# ---- system log
# log_mode: zrlogd (our own listener on /dev/log, lines in $log_file), file
# (a syslog daemon's file), journal, or none. log_mark remembers where the
# log is now; log_since prints the demo's lines after the mark.
log_mode=none
log_file=""
log_pid=""
log_mark_at=0
log_patterns=()

log_setup() {
    log_patterns=("$rg," "group $rg")
    if [ ! -e /dev/log ]; then
        if [ "$(id -u)" -ne 0 ]; then
            say "system log: no /dev/log and not root (no listener can be put there): the events' log messages are not shown"
            return 0
        fi
        log_file=$root/syslog.log
        "$bin/zrlogd" -s /dev/log -o "$log_file" &
        log_pid=$!
        wait_for 5 test -S /dev/log || fail "zrlogd did not bind /dev/log"
        log_mode=zrlogd
        say "system log: no syslog daemon here: zrlogd (pid $log_pid) listens on /dev/log for the demo, lines in $log_file"
    elif [ -n "$(journalctl --system -q -n 1 --no-pager 2>/dev/null)" ]; then
        log_mode=journal
        say "system log: read from the journal (journalctl)"
    elif [ -r /var/log/syslog ]; then
        log_mode="file"
        log_file=/var/log/syslog
        say "system log: read from $log_file"
    else
        say "system log: /dev/log exists but neither the journal nor /var/log/syslog is readable: the events' log messages are not shown"
    fi
}

# The demo's own lines: its daemons (by pid) and everything naming its group.
log_filter() { grep -F "${log_patterns[@]/#/-e}" || true; }

log_mark() {
    case $log_mode in
    zrlogd | file) log_mark_at=$(stat -c %s "$log_file" 2>/dev/null || echo 0) ;;
    journal) log_mark_at=$(date +%s) ;;
    none) ;;
    esac
}

log_has() { log_new | grep -qF -- "$1"; }

log_new() {
    case $log_mode in
    zrlogd | file) tail -c +$((log_mark_at + 1)) "$log_file" 2>/dev/null | log_filter ;;
    journal) journalctl --system -q --no-pager -o short --since "@$log_mark_at" 2>/dev/null | log_filter ;;
    none) ;;
    esac
}

# log_since [PATTERN]: waits (up to 5 s) until a new line holds PATTERN,
# then prints the new lines.
log_since() {
    [ "$log_mode" = none ] && return 0
    [ $# -gt 0 ] && { wait_for 5 log_has "$1" || true; }
    say "---- system log"
    log_new | sed 's/^/    /'
}

log_stop() {
    [ -n "$log_pid" ] || return 0
    kill -TERM "$log_pid" 2>/dev/null || true
    wait "$log_pid" 2>/dev/null || true
    log_pid=""
    # zrlogd removes its socket when it ends; make sure of it.
    [ -S /dev/log ] && rm -f /dev/log
    return 0
}
