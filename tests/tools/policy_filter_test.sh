# The sample filter end to end, driven by vantle-drive with expect lines: an
# accepted message gets its header, a blocked recipient is rejected with the
# filter's text, a changed map is picked up without a restart, an unreadable
# one makes recipients wait, and SIGTERM stops the filter cleanly. Then its
# start: mistakes named, hostile pid files refused, a daemon that finds its
# relative paths again, lines on standard error.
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
drive_rcpt_at() { # SOCKET RCPT EXPECTATION...
    local at=$1 rcpt=$2
    shift 2
    printf '%s\n' "negotiate" "connect client.example.net inet 192.0.2.7 4711" "helo client.example.net" \
        "mail <alice@example.org>" "rcpt $rcpt" "expect $*" "quit" |
        "$VANTLE_DRIVE" -t 10 "unix:$at" -
}
drive_rcpt() { drive_rcpt_at "$sock" "$@"; }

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

# A peer's host name and sender that hold a newline stay inside their log
# line.
check_status 0 "peer with a forged line" "$FORGED_PEER" "unix:$sock" \
    $'evil\nvantle-policy[1]: stopped' $'<a@example.org>\nvantle-policy[1]: map loaded'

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
check_has "$log" 'from=<a@example.org>\x0avantle-policy[1]: map loaded client=evil\x0avantle-policy[1]: stopped [192.0.2.7]' \
    "control characters from the peer escaped"
grep -q '^vantle-policy\[1\]' "$log" && fail "a peer wrote a log line of its own" && sed 's/^/    | /' "$log" >&2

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
# A second instance with the same pid file is refused at the socket and
# leaves the first one's pid file as it was.
check_status 1 "second instance, same pid file" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$sock" \
    -m "$work/blocked" -P "$work/policy.pid"
check_equal "$filter_pid" "$(cat "$work/policy.pid" 2>/dev/null)" "pid file kept by a refused second instance"
stop_filter
check_equal 0 "$filter_status" "exit status of the replacement"
[ -e "$work/policy.pid" ] && fail "pid file left behind"

# Start-up failures: one line naming the cause, a non-zero exit, and neither
# socket nor pid file left behind.
while IFS='|' read -r want args; do
    # shellcheck disable=SC2086 # the arguments are words
    check_status 1 "start-up failure: $want" "$VANTLE_POLICY" -f -p "unix:$work/other.sock" -P "$work/other.pid" $args
    check_has "$work/err" "$want" "start-up failure named: $want"
    check_equal 1 "$(wc -l <"$work/err")" "one line for: $want"
    [ -e "$work/other.sock" ] && fail "socket left behind by: $want" && rm -f "$work/other.sock"
    [ -e "$work/other.pid" ] && fail "pid file left behind by: $want" && rm -f "$work/other.pid"
done <<CASES
cannot start: unknown user "no-such-user-here"|-u no-such-user-here -m $work/blocked
cannot start: unknown group "no-such-group-here"|-u $(id -un):no-such-group-here -m $work/blocked
cannot open map $work/missing.db|-u $(id -un) -m $work/missing
CASES
if [ "$(id -u)" -eq 0 ]; then
    check_status 1 "root without -u" "$VANTLE_POLICY" -f -p "unix:$work/other.sock" -m "$work/blocked"
    check_has "$work/err" "cannot start: refusing to run as root; name the service user with -u" "root refused"
fi

# Mistakes on the command line: one line naming the option and its value,
# not the whole usage, and EX_USAGE.
while IFS='|' read -r want args; do
    eval "set -- $args"
    check_status 64 "mistake: $want" "$VANTLE_POLICY" "$@"
    check_has "$work/err" "vantle-policy: $want" "mistake named: $want"
    check_equal 1 "$(wc -l <"$work/err")" "one line for: $want"
    check_equal "" "$(cat "$work/out")" "nothing on standard output for: $want"
done <<CASES
-M "999": not an octal file mode|-M 999 -p unix:$work/other.sock -m $work/blocked
-t "abc": not a number of seconds|-t abc -p unix:$work/other.sock -m $work/blocked
-t "0": not a number of seconds|-t 0 -p unix:$work/other.sock -m $work/blocked
-T "abc": not a number of seconds|-T abc -p unix:$work/other.sock -m $work/blocked
-l "nosuch": unknown syslog facility|-l nosuch -p unix:$work/other.sock -m $work/blocked
-L "nosuch": not syslog or stderr|-L nosuch -p unix:$work/other.sock -m $work/blocked
-p "": empty connection specification|-p '' -m $work/blocked
missing -m MAP|-p unix:$work/other.sock
missing -p CONNSPEC|-m $work/blocked
unexpected argument "extra"|-p unix:$work/other.sock -m $work/blocked extra
CASES

version=$(sed -n 's/^project(vantle VERSION \([0-9.]*\).*/\1/p' "$TESTS/../../CMakeLists.txt")
check_status 0 "--version" "$VANTLE_POLICY" --version
check_equal "vantle-policy $version" "$(cat "$work/out")" "--version prints the toolkit's version"

# A pid file path that leads elsewhere is refused at once, whatever waits
# there, and left as it was. Each case is set up by its own step; a start
# that hangs or serves counts as a failure.
pidpath=$work/hostile.pid
printf 'keep\n' >"$work/target"
hostile_fifo() { mkfifo "$pidpath"; }
hostile_fifo_read() { mkfifo "$pidpath" && exec 9<>"$pidpath"; }
hostile_symlink() { ln -s "$work/target" "$pidpath"; }
hostile_dangling() { ln -s "$work/nowhere" "$pidpath"; }
hostile_directory() { mkdir "$pidpath"; }
hostile_hardlink() { ln "$work/target" "$pidpath"; }
while IFS='|' read -r setup want; do
    rm -rf "$pidpath"
    "$setup"
    check_status 1 "pid file: $setup" timeout 10 "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$work/other.sock" \
        -m "$work/blocked" -P "$pidpath"
    check_has "$work/err" "cannot start: pid file $pidpath $want" "pid file refused: $setup"
    check_equal 1 "$(wc -l <"$work/err")" "one line for pid file: $setup"
    [ -e "$work/other.sock" ] && fail "socket left behind by pid file: $setup" && rm -f "$work/other.sock"
    exec 9>&-
done <<CASES
hostile_fifo|is a FIFO or a socket, not a regular file
hostile_fifo_read|is not a regular file
hostile_symlink|is a symbolic link
hostile_dangling|is a symbolic link
hostile_directory|is a directory
hostile_hardlink|has other hard links
CASES
check_equal keep "$(cat "$work/target")" "file behind the link and the hard link untouched"
[ -e "$work/nowhere" ] && fail "a dangling link's target was created"
rm -rf "$pidpath"

# Started from a directory with relative names, the daemon (no -f) finds
# them again at its stop, from /. Its lines go to standard error with -L
# stderr, which a daemon keeps open, priority first.
mkdir "$work/cwd"
(cd "$work/cwd" && "$VANTLE_POLICY" -u "$(id -un)" -L stderr -p unix:rel.sock -m ../blocked -P rel.pid \
    2>"$work/daemon.log")
check_equal 0 "$?" "daemon started"
for _ in $(seq 1 200); do
    [ -s "$work/cwd/rel.pid" ] && [ -S "$work/cwd/rel.sock" ] && break
    sleep 0.05
done
daemon=$(cat "$work/cwd/rel.pid" 2>/dev/null)
check_status 0 "daemon with relative paths serves" drive_rcpt_at "$work/cwd/rel.sock" "<bob@example.com>" \
    "reply reject * back again"
[ -n "$daemon" ] && kill -TERM "$daemon"
for _ in $(seq 1 200); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$daemon" 2>/dev/null && fail "daemon still running after SIGTERM" && kill -KILL "$daemon"
[ -e "$work/cwd/rel.sock" ] && fail "daemon left its relative socket behind"
[ -e "$work/cwd/rel.pid" ] && fail "daemon left its relative pid file behind"
check_has "$work/daemon.log" "<6>vantle-policy: listening on unix:$work/cwd/rel.sock, map $work/cwd/../blocked.db" \
    "daemon's lines on standard error"
check_has "$work/daemon.log" "<6>vantle-policy: stopped" "daemon's stop on standard error"
check_lacks "$work/daemon.log" "vantle-policy[" "no syslog copy with -L stderr"

# -T bounds a stop: a connection that says nothing is closed when the
# deadline passes, instead of holding the stop until it goes.
start_filter "$sock" "$VANTLE_POLICY" -u "$(id -un)" -f -T 1 -p "unix:$sock" -m "$work/blocked"
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
print("connected", flush=True)
time.sleep(30)' "$sock" >"$work/holder.out" &
holder=$!
for _ in $(seq 1 200); do
    grep -q connected "$work/holder.out" && break
    sleep 0.05
done
stop_filter
check_equal 0 "$filter_status" "exit status after a stop deadline"
check_has "$work/filter.log" "stop deadline passed, closing 1 connection" "stop deadline logged"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

# The library's lines take the same way: a second instance says why.
start_filter "$sock" "$VANTLE_POLICY" -u "$(id -un)" -f -L stderr -p "unix:$sock" -m "$work/blocked"
check_status 1 "second instance, -L stderr" "$VANTLE_POLICY" -u "$(id -un)" -f -L stderr -p "unix:$sock" \
    -m "$work/blocked"
check_has "$work/err" "<3>vantle-policy: $sock: another process listens on this socket" \
    "library line on standard error"
check_equal 1 "$(wc -l <"$work/err")" "one line from the second instance with -L stderr"
stop_filter

finish
