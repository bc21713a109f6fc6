# Shared by the tool tests: a scratch directory removed at exit, checks that
# count their failures and show the output they looked at, and a filter
# started in the background and stopped the way an administrator stops it.
set -u

work=$(mktemp -d)
failures=0
filter_pid=

cleanup() {
    if [ -n "$filter_pid" ]; then
        kill -TERM "$filter_pid" 2>/dev/null
        wait "$filter_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check_status WANT WHAT COMMAND...: runs the command, output in $work/out
# and $work/err, and checks its exit status.
check_status() {
    local want=$1 what=$2 got
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        fail "$what: exit status $got, wanted $want"
        sed 's/^/    out: /' "$work/out" >&2
        sed 's/^/    err: /' "$work/err" >&2
    fi
}

# check_has FILE TEXT WHAT: the file holds TEXT as a fixed string.
check_has() {
    if ! grep -qF -- "$2" "$1"; then
        fail "$3: \"$2\" missing"
        sed 's/^/    | /' "$1" >&2
    fi
}

check_lacks() {
    if grep -qF -- "$2" "$1"; then
        fail "$3: \"$2\" present"
        sed 's/^/    | /' "$1" >&2
    fi
}

# check_equal WANT GOT WHAT
check_equal() {
    [ "$1" = "$2" ] || fail "$3: got \"$2\", wanted \"$1\""
}

# start_filter SOCKET-PATH COMMAND...: runs the filter in the background with
# its standard error in $work/filter.log and waits for its socket.
start_filter() {
    local sock=$1 i
    shift
    "$@" 2>"$work/filter.log" &
    filter_pid=$!
    for i in $(seq 1 200); do
        [ -S "$sock" ] && return 0
        kill -0 "$filter_pid" 2>/dev/null || break
        sleep 0.05
    done
    fail "filter did not start: $*"
    sed 's/^/    | /' "$work/filter.log" >&2
    finish
}

# stop_filter: SIGTERM, then the filter's exit status in $filter_status.
stop_filter() {
    kill -TERM "$filter_pid"
    wait "$filter_pid"
    filter_status=$?
    filter_pid=
}

finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}
