#!/usr/bin/env bash
# The interface check must catch what it is there for: in a scratch copy of
# the sources, each change below to a public type or call must make
# `scripts/abi check` fail against the committed baseline. One copy and one
# build tree serve every case; each case is undone before the next.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$scratch"

# name | sed expression | the files it changes (declaration and definition)
cases=(
    "a member added to filter_desc|s/^} filter_desc;/    void *xxfi_spare;\n} filter_desc;/|vantle/include/vantle/vantle.h"
    "a parameter's type changed|s/qlfi_settimeout(int seconds)/qlfi_settimeout(long seconds)/|vantle/include/vantle/vantle.h vantle/src/entry/entry.cc"
    "a member added to qldb_datum|s/^} qldb_datum;/    int spare;\n} qldb_datum;/|qldb/include/qldb/qldb.h"
)

status=0
for c in "${cases[@]}"; do
    IFS='|' read -r name expr files <<<"$c"
    for f in $files; do
        sed -i "$expr" "$scratch/$f"
        if cmp -s "$scratch/$f" "$root/$f"; then
            echo "FAIL: $name: the change did not apply to $f"
            status=1
        fi
    done
    # It must fail because the interface differs, not because the copy
    # could not be built.
    if bash "$scratch/scripts/abi" check "$scratch/build-abi" >"$scratch/report" 2>&1 ||
        ! grep -q "interface differs from" "$scratch/report"; then
        echo "FAIL: $name: scripts/abi check did not report the change"
        cat "$scratch/report"
        status=1
    else
        echo "ok: $name: $(grep -m1 'interface differs from' "$scratch/report")"
    fi
    for f in $files; do cp "$root/$f" "$scratch/$f"; done
done
exit $status
