#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(
    include/vantle/vantle.h include/qldb/qldb.h include/ql/ql.h
    lib/libvantle.a lib/libql.a lib/libqldb.so
    lib/pkgconfig/vantle.pc lib/pkgconfig/ql.pc lib/pkgconfig/qldb.pc
    bin/vantle-drive bin/qldb-tool bin/vantle-policy
    bin/probe_dropgid bin/probe_setgid bin/probe_setreuid bin/probe_seteuid bin/probe_pathconf bin/probe_exclopen
)
fail=0
for f in "${expected[@]}"; do
    if [ ! -e "$prefix/$f" ]; then
        echo "missing from the installed tree: $f"
        fail=1
    fi
done
soname=$(readelf -d "$prefix/lib/libqldb.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ -z "$soname" ] || [ ! -e "$prefix/lib/$soname" ]; then
    echo "libqldb.so has no soname link (soname '$soname')"
    fail=1
fi
[ $fail -eq 0 ] || exit 1

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cd "$work"

for prog in "$src"/programs/*.c; do
    name=$(basename "$prog" .c)
    lib=${name%%_*}
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -o "$name" "$prog" $(pkg-config --cflags --libs "$lib")
    echo "built $name with pkg-config $lib"
    bash "$src/programs/$name.run" "./$name" "$work"
    echo "ran $name"
done
echo "install tree and C programs: ok"

# The C examples of the README must build as printed.
readme=$src/../../README.md
awk -v dir="$work" '
    /^```c$/ { n++; file = sprintf("%s/readme_example_%d.c", dir, n); inblock = 1; next }
    /^```$/ && inblock { inblock = 0; close(file); next }
    inblock { print > file }
' "$readme"
for example in "$work"/readme_example_*.c; do
    libs=""
    grep -q '<vantle/vantle.h>' "$example" && libs="$libs vantle"
    grep -q '<qldb/qldb.h>' "$example" && libs="$libs qldb"
    grep -q '<ql/ql.h>' "$example" && [ -z "$libs" ] && libs=" ql"
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror -o "${example%.c}" "$example" $(pkg-config --cflags --libs $libs)
    echo "README example $(basename "$example") builds with pkg-config$libs"
done
echo "README examples: ok"
