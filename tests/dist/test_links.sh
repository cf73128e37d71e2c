#!/usr/bin/env bash
# What the process monitor and the timed runner load: neither libzrha nor
# SQLite (they must run while the cluster store is broken or missing), and
# pmfd its system log through libzrsyslog, which itself loads neither.
# usage: test_links.sh PMFD PMFADM HATIMERUN LIBZRSYSLOG
set -u
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
for prog in "$@"; do
    libs=$(ldd "$prog") || { fail "ldd $prog failed"; continue; }
    for unwanted in libzrha libsqlite3; do
        if grep -q "$unwanted" <<<"$libs"; then fail "$(basename "$prog") loads $unwanted: $libs"; fi
    done
done
grep -q 'libzrsyslog\.so => /' <<<"$(ldd "$1")" || fail "$(basename "$1") does not load libzrsyslog: $(ldd "$1")"
exit $failed
