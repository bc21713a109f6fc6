# The sample filter end to end, driven by vantle-drive with expect lines: an
# accepted message gets its header, a blocked recipient is rejected with the
# filter's text, a changed map is picked up without a restart, an unreadable
# one makes recipients wait, and SIGTERM stops the filter cleanly.
. "$(dirname "$0")/lib.sh"
sock=$work/policy.sock

"$QLDB_TOOL" make "$work/blocked" <"$EXAMPLES/blocked.map" || fail "making the block map"
start_filter "$sock" "$VANTLE_POLICY" -f -p "unix:$sock" -m "$work/blocked" -t 30

# The two example conversations carry their own expectations.
check_status 0 "accept.drive" "$VANTLE_DRIVE" "unix:$sock" "$EXAMPLES/accept.drive"
check_has "$work/out" "<- header-added X-Policy-Check: vantle-policy; accepted=1; rejected=0" "accepted message"
check_status 0 "reject.drive" "$VANTLE_DRIVE" "unix:$sock" "$EXAMPLES/reject.drive"
check_has "$work/out" \
    "<- reject 550 5.7.1 Recipient <carol@blocked.example> blocked by policy: domain closed to mail" \
    "blocked recipient"

# One conversation per recipient: its verdict must match the expectation.
drive_rcpt() { # RCPT EXPECTATION...
    local rcpt=$1
    shift
    printf '%s\n' "negotiate" "connect client.example.net inet 192.0.2.7 4711" "helo client.example.net" \
        "mail <alice@example.org>" "rcpt $rcpt" "expect $*" "quit" |
        "$VANTLE_DRIVE" -t 10 "unix:$sock" -
}

# Domains match with their subdomains and in any case; addresses as given.
check_status 0 "subdomain of a blocked domain" drive_rcpt "<Eve@Mail.Blocked.Example>" \
    "reply reject 550 5.7.1 * blocked by policy: domain closed to mail"
check_status 0 "blocked address" drive_rcpt "<spam-trap@example.com>" "reply reject * spam trap address"
check_status 0 "lookalike domain passes" drive_rcpt "<x@notblocked.example>" "reply continue"

# A replaced map is in force for the next recipient, without a restart; so
# is one added to in place.
check_status 0 "bob before the change" drive_rcpt "<bob@example.com>" "reply continue"
printf 'bob@example.com moved away\n' | "$QLDB_TOOL" make "$work/blocked"
check_status 0 "bob after the map was replaced" drive_rcpt "<bob@example.com>" \
    "reply reject 550 5.7.1 Recipient <bob@example.com> blocked by policy: moved away"
check_status 0 "old entry gone with the replaced map" drive_rcpt "<carol@blocked.example>" "reply continue"
printf 'late.example closed today\n' | "$QLDB_TOOL" make -a "$work/blocked"
check_status 0 "entry appended in place" drive_rcpt "<x@late.example>" "reply reject * closed today"
check_status 0 "entries kept by the append" drive_rcpt "<bob@example.com>" "reply reject * moved away"

# A map that cannot be read asks the mail server to try later, not to let
# the recipient through.
printf 'not a map file\n' >"$work/garbage.db"
mv "$work/garbage.db" "$work/blocked.db"
check_status 0 "unreadable map" drive_rcpt "<bob@example.com>" "reply tempfail 451 4.3.0 *"
printf 'bob@example.com back again\n' | "$QLDB_TOOL" make "$work/blocked"
check_status 0 "readable again" drive_rcpt "<bob@example.com>" "reply reject * back again"

stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
[ -e "$sock" ] && fail "socket left behind after the stop"
log=$work/filter.log
check_has "$log" "4XkT2m0Qz1: from=<alice@example.org> client=client.example.net accepted=1 rejected=0 end=eom" \
    "log line of the accepted message"
check_has "$log" "-: from=<alice@example.org> client=client.example.net accepted=1 rejected=1 end=eom" \
    "log line of the message with a rejected recipient"
check_has "$log" "from=<alice@example.org> client=client.example.net accepted=0 rejected=1 end=abort" \
    "log line of a message left before its end"
check_has "$log" "cannot open map" "unreadable map logged"
check_has "$log" "stopped" "stop logged"

finish
