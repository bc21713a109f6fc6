#!/usr/bin/env bash
# check_embed.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
# Builds parent/, a project that adds this tree with add_subdirectory(), and
# checks what it got: the three libraries built and linked by their
# namespaced targets, the programs running; none of the tree's tests,
# programs or install rules; the parent's own settings left as they were.
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src/tests/embed/parent" -B "$work/build" -DVANTLE_SOURCE_DIR="$src" \
    -DCMAKE_C_COMPILER="$3" -DCMAKE_CXX_COMPILER="$4" >"$work/configure.log"
cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }

fail=0
# Only the parent's test; none of the tree's.
tests=$(cd "$work/build" && ctest -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 1 ] || { echo "the parent sees $tests tests, wanted only its own"; fail=1; }
# Neither the tree's programs nor its package files were built.
for f in vantle-drive qldb-tool vantle-policy probe_setgid CPackConfig.cmake; do
    if [ -n "$(find "$work/build" -name "$f" -print -quit)" ]; then
        echo "the embedded tree built $f"
        fail=1
    fi
done
# The parent's build type stays its own (none).
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$work/build/CMakeCache.txt" ||
    { echo "the parent's build type changed: $(grep '^CMAKE_BUILD_TYPE' "$work/build/CMakeCache.txt")"; fail=1; }

"$work/build/uses_c_interfaces" || { echo "uses_c_interfaces failed"; fail=1; }
"$work/build/uses_cxx_interface" || { echo "uses_cxx_interface failed"; fail=1; }

# Installing the parent installs the parent's program and nothing of the tree.
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "./bin/uses_c_interfaces" ] || { echo "the parent's install holds: $installed"; fail=1; }

[ $fail -eq 0 ] && echo "embedded with add_subdirectory: ok"
exit $fail
