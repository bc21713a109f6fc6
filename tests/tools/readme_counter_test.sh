# The README's C++ filter, built from the README with its socket taken from
# COUNTER_CONN: two messages of one conversation counted each on its own,
# a second copy started on the same socket saying why it cannot serve, and
# a clean stop on SIGTERM (in the sanitizer tree: no leak at exit).
. "$(dirname "$0")/lib.sh"
sock=$work/counter.sock

export COUNTER_CONN="unix:$sock"
start_filter "$sock" "$COUNTER_FILTER"
check_status 0 "two messages" "$VANTLE_DRIVE" -t 10 "unix:$sock" "$TESTS/readme_counter.drive"
check_status 1 "a second copy" "$COUNTER_FILTER"
check_has "$work/err" "counter: " "the second copy's message"
check_has "$work/err" "another process listens on this socket" "the second copy's cause"
stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
finish
