#!/usr/bin/env bash
# check_man.sh SOURCE_DIR
# Every manual page renders without a warning from man --warnings, and the
# section 3 pages name every call their library exports (its version script),
# so a call added to a library without a word in its page fails here.
set -euo pipefail
src=$1
fail=0
for page in "$src"/man/*.[0-9]; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$(basename "$page"):"
        echo "$warnings"
        fail=1
    fi
done
for pair in libvantle.3:vantle/vantle.map libqldb.3:qldb/qldb.map; do
    page=$src/man/${pair%%:*}
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
    calls=$(sed 's|/\*.*\*/||' "$src/${pair#*:}" | grep -oE '^ +(qlfi|qldb)_[a-z_]+;' | tr -d ' ;')
    for call in $calls; do
        grep -qw -- "$call" <<<"$text" || { echo "${pair%%:*} does not name $call"; fail=1; }
    done
done
[ $fail -eq 0 ] && echo "manual pages: ok"
exit $fail
