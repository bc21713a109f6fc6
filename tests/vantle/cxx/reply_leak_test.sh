# The C++ test filter driven through vantle-drive: a step that set a reply
# text and threw leaves nothing behind for the next recipient.
. "$TOOLS_TESTS/lib.sh"
sock=$work/answers.sock

start_filter "$sock" "$CXX_FILTER" answers "unix:$sock"
check_status 0 "reply_leak.drive" "$VANTLE_DRIVE" -t 10 "unix:$sock" "$(dirname "$0")/reply_leak.drive"
stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
finish
