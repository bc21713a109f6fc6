#!/usr/bin/env bash
# check_package.sh [DIR]
# Builds the Debian packages (scripts/package DIR, which also runs lintian),
# checks what each holds, installs them with apt-get, builds the README's C
# filter and its C++ filter against libvantle-dev with pkg-config and with
# CMake, holds a conversation with each build through the installed
# vantle-drive, and purges the packages. Needs root and a system where no
# package of these names is installed; otherwise it says so and exits with 77
# (skipped). Never run it in parallel with itself.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
packages=(libvantle-dev libvantle1 libqldb1 vantle-tools vantle-policy vantle-probes)

if [ "$(id -u)" -ne 0 ]; then
    echo "package test skipped: installing packages needs root"
    exit 77
fi
for p in "${packages[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    if [ -n "$state" ] && [ "$state" != not-installed ]; then
        echo "package test skipped: a package named $p is already on this system ($state)"
        exit 77
    fi
done

work=$(mktemp -d)
filter_pid=
installed=0
cleanup() {
    if [ -n "$filter_pid" ]; then
        kill -TERM "$filter_pid" 2>/dev/null || true
        wait "$filter_pid" 2>/dev/null || true
    fi
    if [ $installed -eq 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mapfile -t built < <(bash "$root/scripts/package" "$@" | grep '\.deb$')
# The debug symbols packages are built too; the test installs the others.
debs=()
for deb in "${built[@]}"; do
    case $deb in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages, got: ${debs[*]}"; exit 1; }
for deb in "${debs[@]}"; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
done
# libqldb1 must pull in the Berkeley DB library libqldb links.
for deb in "${debs[@]}"; do
    if [ "$(dpkg-deb -f "$deb" Package)" = libqldb1 ]; then
        grep -q 'libdb5\.3' <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "libqldb1 does not depend on libdb5.3"; exit 1; }
    fi
done

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# owned_by PACKAGE FILE...: each file is installed by that package.
owned_by() {
    local pkg=$1 f
    shift
    for f in "$@"; do
        grep -q "^$pkg:" <<<"$(dpkg -S "$f" 2>/dev/null)" || { echo "$f is not in $pkg"; exit 1; }
    done
}
owned_by libvantle1 "$libdir/libvantle.so.1"
owned_by libqldb1 "$libdir/libqldb.so.1"
owned_by libvantle-dev /usr/include/vantle/vantle.h /usr/include/qldb/qldb.h /usr/include/ql/ql.h \
    "$libdir/libvantle.so" "$libdir/libvantle.a" "$libdir/libql.a" "$libdir/pkgconfig/vantle.pc" \
    "$libdir/cmake/vantle/vantleConfig.cmake" "$libdir/cmake/qldb/qldbConfig.cmake" \
    "$libdir/cmake/ql/qlConfig.cmake" /usr/share/man/man3/libvantle.3.gz
owned_by vantle-tools /usr/bin/vantle-drive /usr/bin/qldb-tool /usr/share/man/man1/vantle-drive.1.gz
owned_by vantle-policy /usr/bin/vantle-policy /usr/share/man/man8/vantle-policy.8.gz
owned_by vantle-probes /usr/libexec/vantle/probe_setgid /usr/libexec/vantle/probe_exclopen
# The libraries carry their version nodes; the probes have no set-ID bits.
grep -q ' VANTLE_1\.0 *qlfi_main$' <<<"$(objdump -T "$libdir/libvantle.so.1")" || { echo "libvantle.so.1 has no VANTLE_1.0"; exit 1; }
grep -q ' QLDB_1\.0 *qldb_db_open$' <<<"$(objdump -T "$libdir/libqldb.so.1")" || { echo "libqldb.so.1 has no QLDB_1.0"; exit 1; }
if [ -n "$(find /usr/libexec/vantle -perm /6000)" ]; then
    echo "set-ID probes installed"
    exit 1
fi
# The unit is an example: it starts the installed program, and installing
# enabled nothing.
unit=/usr/share/doc/vantle-policy/examples/vantle-policy.service
owned_by vantle-policy "$unit"
grep -q '^ExecStart=/usr/bin/vantle-policy ' "$unit" || { echo "$unit does not start /usr/bin/vantle-policy"; exit 1; }
if [ -n "$(find /etc/systemd /usr/lib/systemd -name 'vantle*' 2>/dev/null)" ]; then
    echo "installing vantle-policy put a unit in place"
    exit 1
fi
qldb-tool types >/dev/null
echo "packages installed"

# serve PROGRAM SOCKET SCRIPT: starts the filter, holds the conversation of
# SCRIPT with it through the installed vantle-drive, stops it with SIGTERM.
serve() {
    grep -qF '[libvantle.so.1]' <<<"$(readelf -d "$1")" || { echo "$1 does not load libvantle.so.1"; exit 1; }
    if grep -qE '\((RUN|R)PATH\)' <<<"$(readelf -d "$1")"; then
        echo "$1 was given a run path"
        exit 1
    fi
    "$1" &
    filter_pid=$!
    for _ in $(seq 200); do [ -S "$2" ] && break; sleep 0.05; done
    /usr/bin/vantle-drive -q "unix:$2" "$3"
    kill -TERM "$filter_pid"
    wait "$filter_pid"
    filter_pid=
    echo "conversation with $1 through the installed vantle-drive: ok"
}

# readme_example LANG SOCKET OUT: the README's first LANG block, its socket
# path rewritten to SOCKET (a socket of the test's own).
readme_example() {
    awk -v lang="$1" '$0 == "```" lang { n++; inblock = (n == 1); next } /^```$/ { inblock = 0; next }
        inblock { print }' "$root/README.md" | sed "s|unix:/run/[a-z]*\.sock|unix:$2|" >"$3"
    grep -q "unix:$2" "$3" || { echo "README $1 example lost its socket"; exit 1; }
}

# build_both NAME COMPILE-COMMAND... : builds NAME_pkgconfig with the
# command (pkg-config's flags for vantle appended) and NAME_cmake from a
# CMake project that finds the installed package.
build_both() {
    local name=$1 lang=C ext=c
    shift
    case $1 in c++) lang=CXX ext=cc ;; esac
    # shellcheck disable=SC2046
    "$@" "$name.$ext" $(pkg-config --cflags --libs vantle) -o "${name}_pkgconfig"
    mkdir "$name"
    cat >"$name/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project($name $lang)
set(CMAKE_CXX_STANDARD 20)
find_package(vantle CONFIG REQUIRED)
add_executable(${name}_cmake $work/$name.$ext)
target_link_libraries(${name}_cmake PRIVATE vantle::vantle)
CMAKE
    cmake -S "$name" -B "$name/build" >/dev/null
    cmake --build "$name/build" >/dev/null
}

cd "$work"
# The README's first C example.
readme_example c "$work/hello.sock" hello.c
build_both hello cc -std=c11 -Wall -Wextra -Werror
cat >hello.drive <<'SCRIPT'
negotiate
macro connect {client_addr}=192.0.2.7
connect client.example.net inet 192.0.2.7 4711
helo client.example.net
mail <alice@example.org>
rcpt <trap@example.com>
expect reply reject 550 5.7.1 no mail for the trap
rcpt <bob@example.com>
expect reply continue
data
header Subject: Hello
eoh
body Hello.
eom
expect header-added X-Hello 192.0.2.7
expect reply continue
quit
SCRIPT
for prog in ./hello_pkgconfig ./hello/build/hello_cmake; do
    serve "$prog" "$work/hello.sock" hello.drive
done

# The README's C++ filter, on the C++ header of libvantle-dev: two messages.
readme_example cpp "$work/counter.sock" counter.cc
build_both counter c++ -std=c++20 -Wall -Wextra -Werror
for prog in ./counter_pkgconfig ./counter/build/counter_cmake; do
    serve "$prog" "$work/counter.sock" "$root/tests/tools/readme_counter.drive"
done

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
installed=0
for p in "${packages[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = not-installed ] || { echo "$p still $state after purge"; exit 1; }
done
for f in "$libdir/libvantle.so.1" "$libdir/libqldb.so.1" /usr/libexec/vantle /usr/share/doc/vantle-policy; do
    [ ! -e "$f" ] || { echo "$f left behind"; exit 1; }
done
echo "packages purged"
echo "package test: ok"
