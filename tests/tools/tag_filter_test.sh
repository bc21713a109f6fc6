# vantle-tag, the C++ example, end to end with vantle-drive: a listed sender's
# Subject is tagged and the recipients counted, an unlisted one only counted,
# an unreadable map makes the sender wait, and SIGTERM stops the filter.
. "$(dirname "$0")/lib.sh"
sock=$work/tag.sock

"$QLDB_TOOL" make "$work/tagged" <"$EXAMPLES/tagged.map" || fail "making the tag map"
start_filter "$sock" "$VANTLE_TAG" "unix:$sock" "$work/tagged"

check_status 0 "tag.drive" "$VANTLE_DRIVE" "unix:$sock" "$EXAMPLES/tag.drive"

drive_sender() { # SENDER EXPECTATION...
    local sender=$1
    shift
    printf '%s\n' "negotiate" "mail $sender" "rcpt <bob@example.com>" "header Subject: Hi" "eom" "$@" "quit" |
        "$VANTLE_DRIVE" -t 10 "unix:$sock" -
}
check_status 0 "unlisted sender" drive_sender "<eve@example.net>" \
    "expect header-added X-Recipients 1" "expect reply continue"
check_lacks "$work/out" "header-changed" "unlisted sender's Subject"

printf 'not a map file\n' >"$work/garbage.db"
mv "$work/garbage.db" "$work/tagged.db"
printf '%s\n' "negotiate" "mail <alice@example.org>" "expect reply tempfail" "quit" >"$work/unreadable.drive"
check_status 0 "unreadable map" "$VANTLE_DRIVE" -t 10 "unix:$sock" "$work/unreadable.drive"

stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
finish
