# The sample filter end to end, driven by vantle-drive with expect lines: an
# accepted message gets its header, a blocked recipient is rejected with the
# filter's text, a changed map is picked up without a restart, an unreadable
# one makes recipients wait, and SIGTERM stops the filter cleanly.
. "$(dirname "$0")/lib.sh"
sock=$work/policy.sock

"$QLDB_TOOL" make "$work/blocked" <"$EXAMPLES/blocked.map" || fail "making the block map"
start_filter "$sock" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$sock" -m "$work/blocked" -t 30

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

# An IPv6 client reaches the filter and its log line.
printf '%s\n' "negotiate" "connect client6.example.net inet6 2001:db8::25 25" "expect reply continue" \
    "helo client6.example.net" "mail <v6@example.org>" "rcpt <bob@example.com>" "abort" "quit" |
    check_status 0 "IPv6 client" "$VANTLE_DRIVE" -t 10 "unix:$sock" -

# A second instance on the same socket refuses to start, with one line, and
# the first keeps serving.
check_status 1 "second instance" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$sock" -m "$work/blocked"
check_has "$work/err" "$sock: another process listens on this socket" "second instance says why"
check_equal 1 "$(wc -l <"$work/err")" "one line from the second instance"
check_status 0 "first instance still serving" drive_rcpt "<bob@example.com>" "reply reject * back again"

stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
[ -e "$sock" ] && fail "socket left behind after the stop"
log=$work/filter.log
check_has "$log" "4XkT2m0Qz1: from=<alice@example.org> client=client.example.net [192.0.2.7] accepted=1 rejected=0 end=eom" \
    "log line of the accepted message"
check_has "$log" "-: from=<alice@example.org> client=client.example.net [192.0.2.7] accepted=1 rejected=1 end=eom" \
    "log line of the message with a rejected recipient"
check_has "$log" "from=<alice@example.org> client=client.example.net [192.0.2.7] accepted=0 rejected=1 end=abort" \
    "log line of a message left before its end"
check_has "$log" "cannot open map" "unreadable map logged"
check_has "$log" "stopped" "stop logged"
check_has "$log" "from=<v6@example.org> client=client6.example.net [2001:db8::25] accepted=0 rejected=1" "IPv6 client logged"

# A filter killed outright leaves its socket file; the next one replaces it,
# writes its pid file and removes both when it stops.
start_filter "$sock" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$sock" -m "$work/blocked"
kill -KILL "$filter_pid"
wait "$filter_pid" 2>/dev/null
filter_pid=
[ -S "$sock" ] || fail "a killed filter leaves its socket file"
start_filter "$sock" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$sock" -m "$work/blocked" -P "$work/policy.pid"
check_status 0 "after a killed instance" drive_rcpt "<bob@example.com>" "reply reject * back again"
check_equal "$filter_pid" "$(cat "$work/policy.pid" 2>/dev/null)" "pid file"
stop_filter
check_equal 0 "$filter_status" "exit status of the replacement"
[ -e "$work/policy.pid" ] && fail "pid file left behind"

# Start-up failures: one line naming the cause, and a non-zero exit.
while IFS='|' read -r want args; do
    # shellcheck disable=SC2086 # the arguments are words
    check_status 1 "start-up failure: $want" "$VANTLE_POLICY" -f -p "unix:$work/other.sock" $args
    check_has "$work/err" "$want" "start-up failure named: $want"
    check_equal 1 "$(wc -l <"$work/err")" "one line for: $want"
    [ -e "$work/other.sock" ] && fail "socket left behind by: $want" && rm -f "$work/other.sock"
done <<CASES
cannot start: unknown user "no-such-user-here"|-u no-such-user-here -m $work/blocked
cannot start: unknown group "no-such-group-here"|-u $(id -un):no-such-group-here -m $work/blocked
cannot open map $work/missing.db|-u $(id -un) -m $work/missing
CASES
if [ "$(id -u)" -eq 0 ]; then
    check_status 1 "root without -u" "$VANTLE_POLICY" -f -p "unix:$work/other.sock" -m "$work/blocked"
    check_has "$work/err" "cannot start: refusing to run as root; name the service user with -u" "root refused"
fi
check_status 64 "bad socket mode" "$VANTLE_POLICY" -M 0999 -p "unix:$work/other.sock" -m "$work/blocked"
check_status 64 "bad facility" "$VANTLE_POLICY" -l kern -p "unix:$work/other.sock" -m "$work/blocked"

finish
