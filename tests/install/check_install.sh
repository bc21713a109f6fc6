#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail=0
cmake --install "$build" --prefix "$prefix" >/dev/null
# The library directory as configured (GNUInstallDirs: lib below a prefix of
# one's own, lib/<multiarch triplet> below /usr).
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

expected=(
    include/vantle/vantle.h include/vantle/version.h include/vantle/filter.hpp include/vantle/filter/serve.hpp
    include/qldb/qldb.h include/qldb/map.hpp include/ql/ql.h
    "$lib/libvantle.so" "$lib/libvantle.a" "$lib/libql.a" "$lib/libqldb.so"
    "$lib/pkgconfig/vantle.pc" "$lib/pkgconfig/vantle-static.pc" "$lib/pkgconfig/ql.pc" "$lib/pkgconfig/qldb.pc"
    include/vantle/testing.h "$lib/libvantle-testing.a" "$lib/pkgconfig/vantle-testing.pc"
    share/doc/vantle/examples/accept.drive share/doc/vantle/examples/reject.drive
    share/doc/vantle/examples/message-body.txt
    "$lib/cmake/vantle/vantleConfig.cmake" "$lib/cmake/qldb/qldbConfig.cmake" "$lib/cmake/ql/qlConfig.cmake"
    bin/vantle-drive bin/qldb-tool bin/vantle-policy
    share/man/man1/vantle-drive.1 share/man/man1/qldb-tool.1 share/man/man8/vantle-policy.8
    share/man/man3/libvantle.3 share/man/man3/libqldb.3
)
for probe in probe_dropgid probe_setgid probe_setreuid probe_seteuid probe_pathconf probe_exclopen; do
    expected+=("libexec/vantle/$probe")
    # Installed plain: an administrator sets the set-ID bits for a run.
    if [ -e "$prefix/bin/$probe" ] || [ -u "$prefix/libexec/vantle/$probe" ] || [ -g "$prefix/libexec/vantle/$probe" ]; then
        echo "$probe: on PATH or installed set-ID"
        fail=1
    fi
done
for f in "${expected[@]}"; do
    if [ ! -e "$prefix/$f" ]; then
        echo "missing from the installed tree: $f"
        fail=1
    fi
done
for library in libqldb libvantle; do
    soname=$(readelf -d "$prefix/$lib/$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$soname" != "$library.so.1" ] || [ ! -e "$prefix/$lib/$soname" ]; then
        echo "$library.so has no soname link $library.so.1 (soname '$soname')"
        fail=1
    fi
done
# The pkg-config files name the real prefix and library directory and add
# no run path to a consumer's link.
for pc in "$prefix/$lib"/pkgconfig/*.pc; do
    grep -qx "prefix=$prefix" "$pc" || { echo "$pc: $(grep '^prefix=' "$pc"), wanted prefix=$prefix"; fail=1; }
    grep -qx "libdir=\${prefix}/$lib" "$pc" || { echo "$pc: $(grep '^libdir=' "$pc")"; fail=1; }
    if grep -q 'rpath' "$pc"; then
        echo "$pc adds a run path"
        fail=1
    fi
done
# Installed programs find the libraries relative to themselves; no run path
# of an installed file names the build tree.
for prog in qldb-tool vantle-policy; do
    runpath=$(readelf -d "$prefix/bin/$prog" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    if [ "$runpath" != "\$ORIGIN/../$lib" ]; then
        echo "bin/$prog: run path '$runpath', wanted '\$ORIGIN/../$lib'"
        fail=1
    fi
done
for f in "$prefix"/bin/* "$prefix/$lib"/*.so*; do
    if [[ "$(readelf -d "$f" | grep -E '\((RUN|R)PATH\)')" == *"$build"* ]]; then
        echo "$f: run path into the build tree"
        fail=1
    fi
done
unit=$prefix/share/doc/vantle/examples/vantle-policy.service
if ! grep -qx "ExecStart=$prefix/bin/vantle-policy .*" "$unit"; then
    echo "$unit does not start $prefix/bin/vantle-policy"
    fail=1
fi
[ $fail -eq 0 ] || exit 1
# ... and still run when the whole tree is moved elsewhere.
mv "$prefix" "$work/moved"
"$work/moved/bin/qldb-tool" types >/dev/null
"$work/moved/bin/vantle-policy" --help >/dev/null
mv "$work/moved" "$prefix"
echo "installed programs run from a moved prefix"

export PKG_CONFIG_PATH=$prefix/$lib/pkgconfig
# Programs built with pkg-config carry no run path: outside a system prefix
# they find the shared libraries through LD_LIBRARY_PATH.
export LD_LIBRARY_PATH=$prefix/$lib
cd "$work"

# pkg_libs PACKAGE: the link flags; the archive-only packages link with
# their private dependencies (--static).
pkg_libs() {
    case $1 in
        vantle-static | vantle-testing | ql) pkg-config --static --libs "$1" ;;
        *) pkg-config --libs "$1" ;;
    esac
}

# run_program NAME PROGRAM: programs/NAME.run with the program and the work
# directory; any failing step of the script fails the check.
run_program() {
    bash -e "$src/programs/$1.run" "$2" "$work"
}

# needs PROGRAM LIBRARY yes|no: whether the program loads the shared library.
needs() {
    local has=no
    grep -qF "[$2.so" <<<"$(readelf -d "$1")" && has=yes
    if [ "$has" != "$3" ]; then
        echo "$1: depends on $2.so: $has, wanted $3"
        exit 1
    fi
    # A program linked against libvantle.so names the version node of each
    # call it uses, so an older library refuses it when it is loaded.
    if [ "$2" = libvantle ] && [ "$3" = yes ] && ! grep -q 'Name: VANTLE_1\.0' <<<"$(readelf -V "$1")"; then
        echo "$1: needs no version node of libvantle"
        exit 1
    fi
}

for prog in "$src"/programs/*.c; do
    name=$(basename "$prog" .c)
    lib=${name%%_*}
    # libvantle comes in both forms; each program is built against both.
    variants=("$lib")
    [ "$lib" = vantle ] && variants+=(vantle-static)
    for pc in "${variants[@]}"; do
        # shellcheck disable=SC2046
        cc -std=c11 -Wall -Wextra -Werror -o "$name" "$prog" $(pkg-config --cflags "$pc") $(pkg_libs "$pc")
        echo "built $name with pkg-config $pc"
        case $pc in
            vantle) needs "./$name" libvantle yes ;;
            vantle-static) needs "./$name" libvantle no ;;
        esac
        run_program "$name" "./$name"
        echo "ran $name"
    done
done
echo "install tree and C programs: ok"

# The same programs from a CMake project that finds the installed packages.
cmake -S "$src/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DPROGRAMS="$src/programs" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/consumer" >/dev/null
needs "$work/consumer/vantle_filter" libvantle yes
needs "$work/consumer/vantle_filter_static" libvantle no
for name in vantle_filter vantle_filter_static vantle_version qldb_map ql_match; do
    run_program "${name%_static}" "$work/consumer/$name"
    echo "ran $name built by the CMake consumer"
done
echo "find_package consumer: ok"

# The C++ example, on the two C++ headers only: with CMake and with pkg-config.
examples=$src/../../examples
cmake -S "$examples/tag_filter" -B "$work/tag" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/tag" >/dev/null
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/vantle-tag-pc" "$examples/tag_filter.cc" \
    $(pkg-config --cflags --libs vantle qldb)
for prog in "$work/tag/vantle-tag" "$work/vantle-tag-pc"; do
    needs "$prog" libvantle yes
    run_program tag_filter "$prog"
    echo "ran $(basename "$prog") built against the installed tree"
done
echo "C++ example: ok"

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
    static=""
    [ "$libs" = " ql" ] && static=--static
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror -o "${example%.c}" "$example" $(pkg-config $static --cflags --libs $libs)
    echo "README example $(basename "$example") builds with pkg-config$libs"
done
echo "README examples: ok"

# The README's GoogleTest tests of its hello filter and of its C++ filter,
# as printed, against the installed testing library: with pkg-config and
# with CMake.
mkdir "$work/gtest"
cd "$work/gtest"
awk '/^\/\* hello_filter\.c/ { on = 1 } on && /^```$/ { exit } on' "$readme" >hello_filter.c
awk '/^\/\/ hello_test\.cc/ { on = 1 } on && /^```$/ { exit } on' "$readme" >hello_test.cc
awk '/^```cpp$/ { n++; on = (n == 1); next } /^```$/ { on = 0 } on' "$readme" >counter.cc
awk '/^\/\/ counter_test\.cc/ { on = 1 } on && /^```$/ { exit } on' "$readme" >counter_test.cc
for f in hello_test.cc counter_test.cc; do
    grep -q "TEST" "$f" || { echo "README GoogleTest example $f not found"; exit 1; }
done
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -c -DHELLO_TEST -o hello_filter.o hello_filter.c $(pkg-config --cflags vantle-testing)
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o hello_test-pc hello_test.cc hello_filter.o \
    $(pkg-config --static --cflags --libs vantle-testing gtest_main)
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o counter_test-pc counter_test.cc \
    $(pkg-config --static --cflags --libs vantle-testing gtest_main)
cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(readme_tests LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(vantle 1 CONFIG REQUIRED)
find_package(GTest REQUIRED)
add_executable(hello_test hello_test.cc hello_filter.c)
target_compile_definitions(hello_test PRIVATE HELLO_TEST)
target_link_libraries(hello_test PRIVATE vantle::testing GTest::gtest_main)
add_executable(counter_test counter_test.cc)
target_link_libraries(counter_test PRIVATE vantle::testing GTest::gtest_main)
CMAKE
cmake -S . -B build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build build >/dev/null
for prog in hello_test-pc build/hello_test counter_test-pc build/counter_test; do
    needs "./$prog" libvantle no
    run_program readme_gtest "./$prog"
    echo "README GoogleTest example $prog passed"
done
cd "$work"
echo "README GoogleTest examples: ok"

# The README's check of a live filter, all from the installed tree: the
# sample filter on a map made from the installed example, checked with the
# installed vantle-drive and example scripts.
run_program live_policy "$prefix/bin/vantle-policy"
echo "installed example scripts checked a live filter"

# The README's C++ filter as printed, but for its socket: built with
# pkg-config and with CMake against the installed tree, it serves a
# conversation of two messages from the installed vantle-drive.
sock=$work/counter.sock
awk '/^```cpp$/ { n++; inblock = (n == 1); next } /^```$/ { inblock = 0; next } inblock { print }' "$readme" |
    sed "s|unix:/run/counter.sock|unix:$sock|" >"$work/counter.cc"
grep -q "unix:$sock" "$work/counter.cc" || { echo "README C++ example lost its socket"; exit 1; }
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/counter-pc" "$work/counter.cc" $(pkg-config --cflags --libs vantle)
mkdir "$work/counter-project"
# No standard set by hand: linking vantle::vantle asks for C++20.
cat >"$work/counter-project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(counter LANGUAGES CXX)
find_package(vantle CONFIG REQUIRED)
add_executable(counter $work/counter.cc)
target_link_libraries(counter PRIVATE vantle::vantle)
CMAKE
cmake -S "$work/counter-project" -B "$work/counter-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/counter-build" >/dev/null
for prog in "$work/counter-pc" "$work/counter-build/counter"; do
    run_program readme_counter "$prog"
    echo "README C++ example $(basename "$prog") served a conversation"
done
echo "README C++ example: ok"
