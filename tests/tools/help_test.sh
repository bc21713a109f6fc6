# -h and --help print the usage on standard output and succeed; a wrong
# option prints it on standard error and fails, with nothing on standard
# output.
. "$(dirname "$0")/lib.sh"

# tool, status for a wrong option
tools=(
    "$VANTLE_DRIVE 2"
    "$QLDB_TOOL 2"
    "$VANTLE_POLICY 64"
)
for row in "${tools[@]}"; do
    read -r tool bad <<<"$row"
    name=$(basename "$tool")
    for arg in -h --help; do
        check_status 0 "$name $arg" "$tool" "$arg"
        check_has "$work/out" "usage: " "$name $arg: usage on standard output"
        check_equal "" "$(cat "$work/err")" "$name $arg: standard error"
    done
    check_status "$bad" "$name with a wrong option" "$tool" --no-such-option
    check_has "$work/err" "usage: " "$name wrong option: usage on standard error"
    check_equal "" "$(cat "$work/out")" "$name wrong option: standard output"
done
# Help wins over the other arguments, but not when it is past "--".
check_status 0 "vantle-drive -q --help" "$VANTLE_DRIVE" -q --help unix:/nonexistent
check_status 0 "vantle-policy -p x -h" "$VANTLE_POLICY" -p unix:/nonexistent -h
check_status 2 "vantle-drive -- -h" "$VANTLE_DRIVE" -- -h "$work/no-such-script"

finish
