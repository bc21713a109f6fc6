#!/usr/bin/env bash
# check_package.sh [BUILD_DIR [CMAKE-ARGS...]]
# Builds the Debian packages (scripts/package, same arguments), installs them
# with apt-get, builds the README's C filter against the installed packages
# with pkg-config and with CMake, holds a conversation with each build
# through the installed vantle-drive, and purges the packages. Needs root and
# a system where no package of these names is installed; otherwise it says so
# and exits with 77 (skipped). Never run it in parallel with itself.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
packages=(vantle-dev vantle)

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

mapfile -t debs < <(bash "$root/scripts/package" "$@" | grep '\.deb$')
[ ${#debs[@]} -eq 2 ] || { echo "expected two packages, got: ${debs[*]}"; exit 1; }
for deb in "${debs[@]}"; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
    # The runtime package must pull in the Berkeley DB library libqldb links.
    if [ "$(dpkg-deb -f "$deb" Package)" = vantle ]; then
        dpkg-deb -f "$deb" Depends | grep -q 'libdb5\.3' || { echo "vantle does not depend on libdb5.3"; exit 1; }
    fi
done

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
for f in /usr/lib/libvantle.so.1 /usr/lib/libqldb.so.1 /usr/bin/vantle-drive /usr/bin/qldb-tool \
    /usr/bin/vantle-policy /usr/bin/probe_pathconf; do
    dpkg -S "$f" | grep -q '^vantle:' || { echo "$f is not in the runtime package"; exit 1; }
done
for f in /usr/include/vantle/vantle.h /usr/lib/libvantle.a /usr/lib/pkgconfig/vantle.pc \
    /usr/lib/cmake/vantle/vantleConfig.cmake; do
    dpkg -S "$f" | grep -q '^vantle-dev:' || { echo "$f is not in the development package"; exit 1; }
done
unit=/usr/share/doc/vantle/examples/vantle-policy.service
dpkg -L vantle | grep -qx "$unit" || { echo "service unit not packaged"; exit 1; }
grep -q '^ExecStart=/usr/bin/vantle-policy ' "$unit" || { echo "$unit does not start /usr/bin/vantle-policy"; exit 1; }
qldb-tool types >/dev/null
echo "packages installed"

# The README's first C example, listening on a socket of the test's own.
sock=$work/hello.sock
awk '/^```c$/ { n++; inblock = (n == 1); next } /^```$/ { inblock = 0; next } inblock { print }' \
    "$root/README.md" | sed "s|unix:/run/hello.sock|unix:$sock|" >"$work/hello_filter.c"
grep -q "unix:$sock" "$work/hello_filter.c" || { echo "README example lost its socket"; exit 1; }
cd "$work"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror hello_filter.c $(pkg-config --cflags --libs vantle) -o hello_pkgconfig
mkdir consumer
cat >consumer/CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(hello C)
find_package(vantle CONFIG REQUIRED)
add_executable(hello_cmake $work/hello_filter.c)
target_link_libraries(hello_cmake PRIVATE vantle::vantle)
CMAKE
cmake -S consumer -B consumer/build >/dev/null
cmake --build consumer/build >/dev/null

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
for prog in ./hello_pkgconfig ./consumer/build/hello_cmake; do
    readelf -d "$prog" | grep -qF '[libvantle.so.1]' || { echo "$prog does not load libvantle.so.1"; exit 1; }
    "$prog" &
    filter_pid=$!
    for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
    /usr/bin/vantle-drive -q "unix:$sock" hello.drive
    kill -TERM "$filter_pid"
    wait "$filter_pid"
    filter_pid=
    echo "conversation with $prog through the installed vantle-drive: ok"
done

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
installed=0
for p in "${packages[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = not-installed ] || { echo "$p still $state after purge"; exit 1; }
done
[ ! -e /usr/lib/libvantle.so.1 ] || { echo "libvantle.so.1 left behind"; exit 1; }
echo "packages purged"
echo "package test: ok"
