#!/usr/bin/env bash
# zrctl's bash completion in a non-interactive bash: commands, the store's
# node, group, resource and type names, the types' property names.
# usage: test_completion.sh ZRCTL SOURCE_DIR
set -u
zrctl=$1 src=$2
ZR_ROOT=$(mktemp -d /tmp/zrcomp.XXXXXX)
export ZR_ROOT
trap 'rm -rf "$ZR_ROOT"' EXIT
node=$(uname -n)
z() { "$zrctl" "$@" >/dev/null || { echo "setup failed: zrctl $*" >&2; exit 1; }; }
z cluster create c
z node add "$node" 1
z type register "$src/types/ORNX.lhost"
z type register "$src/types/ORNX.cvn"
z group create web-rg -p Nodelist="$node"
z group create db-rg
z resource create web-lh -g web-rg -t ORNX.lhost -x HostnameList=127.0.0.1
z resource create web -g web-rg -t ORNX.lhost -x HostnameList=127.0.0.2

. "$src/dist/bash-completion/zrctl"
[ "$(complete -p zrctl)" = "complete -F _zrctl zrctl" ] || { echo "zrctl has no completion" >&2; exit 1; }

failed=0
# check "WORDS TYPED" "EXPECTED REPLIES (sorted, blank-separated)"; the last
# word is the one being completed ("" for a fresh one).
check() {
    local line=$1 want=$2 got
    read -r -a COMP_WORDS <<<"$line"
    [ "${line: -1}" = " " ] && COMP_WORDS+=("")
    COMP_WORDS[0]=$zrctl
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _zrctl
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$line' gave '$got', want '$want'" >&2
        failed=1
    fi
}
check "zrctl o" "offline online"
check "zrctl group " "create delete set show"
check "zrctl node s" "start stop"
check "zrctl online " "db-rg web-rg"
check "zrctl offline w" "web-rg"
check "zrctl disable " "web web-lh"
check "zrctl switch web-rg " "$node"
check "zrctl offline web-rg " "$node"
check "zrctl resource show web" "web web-lh"
check "zrctl resource create r -g " "db-rg web-rg"
check "zrctl resource create r -g web-rg -t " "ORNX.cvn ORNX.lhost"
check "zrctl resource create r -g web-rg -t ORNX.cvn -x Confdir" "Confdir_list="
check "zrctl resource create r -g web-rg -t ORNX.cvn -p Retry_c" "Retry_count="
check "zrctl resource set web-lh -x Host" "HostnameList="
check "zrctl resource set web-lh " "-p -x"
check "zrctl group set web-rg -p Node" "Nodelist="
check "zrctl type show ORNX.c" "ORNX.cvn"
check "zrctl status --" "--count --interval --watch"
check "zrctl me" "metrics"
check "zrctl st" "status store"
check "zrctl log " "db-rg web web-lh web-rg"
check "zrctl store " "export import"
check "zrctl metrics " "--from-store"
exit $failed
