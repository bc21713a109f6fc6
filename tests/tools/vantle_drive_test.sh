# vantle-drive itself: what a failed expectation reports and its exit status,
# negated expectations, script errors named by line, every kind of frame a
# filter can send (read from a filter that makes every modification), a step
# the filter negotiated not to answer, and a connection that closes early.
. "$(dirname "$0")/lib.sh"
drive=$VANTLE_DRIVE

# Script errors: status 2 and the line, before any connection is tried.
while IFS='|' read -r line message; do
    printf 'negotiate\n%s\n' "$line" >"$work/bad.drive"
    check_status 2 "script error: $line" "$drive" unix:/nonexistent/socket "$work/bad.drive"
    check_has "$work/err" "bad.drive:2: $message" "message for: $line"
done <<'CASES'
frobnicate x|unknown command "frobnicate"
negotiate version=6 colour=blue|negotiate: expected version=N, actions=N or flags=N
negotiate flags=0x100000000|negotiate: not a 32-bit number
macro envelope x=1|macro: macro stage must be
macro connect novalue|macro: expected NAME=VALUE
connect host inet|connect: expected: connect HOST inet ADDRESS [PORT]
connect host inet6 ::1 70000|connect: port must be 0..65535
connect host inet 192.0.2.1 70000|connect: port must be 0..65535
connect host ipx 1|connect: family must be inet, inet6, unix or unknown
connect host inet6|connect: expected: connect HOST inet ADDRESS [PORT] | connect HOST inet6
mail|mail: needs an address
header NoColon|header: expected: header NAME: VALUE
body @does-not-exist.txt|body: cannot read
eoh now|eoh: takes no arguments
expect reply maybe|expect reply needs one of
expect sunshine|expect needs reply, closed, or a modification
mail "<a@b>|mail: unterminated quote
CASES
printf 'expect reply continue\n' | check_status 2 "expect before a command" "$drive" unix:/nonexistent -
check_has "$work/err" "stdin:1: expect before any command" "expect before a command"
check_status 2 "no such filter" "$drive" -t 1 "unix:$work/none.sock" /dev/null
check_has "$work/err" "cannot connect to unix:$work/none.sock" "connection failure named"
check_status 2 "usage" "$drive"

# Every start-up failure: status 2 and one line naming what and why.
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    check_status 2 "start-up failure: $args" "$drive" $args
    check_has "$work/err" "vantle-drive: $message" "start-up failure named: $args"
done <<CASES
|no CONNSPEC given
-t abc unix:/x|-t abc: not a number of seconds from 1 to 86400
-t 0 unix:/x|-t 0: not a number of seconds from 1 to 86400
-t|option -t needs a value
-x unix:/x|unknown option -x
--colour unix:/x|unknown option --colour
unix:/x a b|unexpected argument b
unix:/x $work/missing.drive|cannot read $work/missing.drive: No such file or directory
bogus:1 /dev/null|bogus:1: 
CASES
check_status 0 "--version" "$drive" --version
check_equal "vantle-drive $VANTLE_VERSION" "$(cat "$work/out")" "--version prints the toolkit's version"
check_status 0 "--help" "$drive" --help
for cmd in negotiate macro connect helo mail rcpt data header eoh body eom unknown abort quit newconn \
    "expect [not] reply" header-inserted rcpt-deleted body-replaced quarantined '=TEXT or ="TEXT"' "case ignored"; do
    check_has "$work/out" "$cmd" "--help lists $cmd"
done

# A failed expectation against the sample filter: status 1, and the
# transcript shows what arrived instead.
"$QLDB_TOOL" make "$work/blocked" <"$EXAMPLES/blocked.map"
psock=$work/policy.sock
start_filter "$psock" "$VANTLE_POLICY" -u "$(id -un)" -f -p "unix:$psock" -m "$work/blocked"
cat >"$work/wrong.drive" <<'SCRIPT'
negotiate
connect client.example.net unknown
mail <alice@example.org>
rcpt <bob@example.com>
expect reply continue
expect not reply reject
data
eoh
body hello
eom
expect header-added X-Checked
expect not header-added X-Policy-Check
expect reply accept
expect header-added x-policy-check vantle-policy; accepted=1*
quit
SCRIPT
check_status 1 "failed expectations" "$drive" "unix:$psock" "$work/wrong.drive"
check_has "$work/out" "   ok: expect not reply reject" "negated expectation that holds"
check_has "$work/out" "   FAILED (line 11): expect header-added X-Checked" "missing header reported with its line"
check_has "$work/out" \
    "      got: header-added X-Policy-Check: vantle-policy; accepted=1; rejected=0; continue" \
    "what arrived instead of the header"
check_has "$work/out" "   FAILED (line 12): expect not header-added X-Policy-Check" "negated expectation failing"
check_has "$work/out" "   FAILED (line 13): expect reply accept" "wrong reply reported"
check_has "$work/out" "   ok: expect header-added x-policy-check vantle-policy; accepted=1*" \
    "header names match in any case"
check_has "$work/out" "vantle-drive: 3 of 6 expectations failed" "summary"
check_status 1 "quiet run" "$drive" -q "unix:$psock" "$work/wrong.drive"
check_lacks "$work/out" "-> negotiate" "quiet run prints no transcript"
check_has "$work/out" "FAILED (line 13): expect reply accept" "quiet run prints failures"

# A reply that never comes, or a connection the filter closes, fails the run
# unless an expectation says it should happen.
dropped='negotiate
helo client.example.net
rcpt <bob@example.com>'
printf '%s\n' "$dropped" | check_status 1 "reply missing" "$drive" -t 1 "unix:$psock" -
check_has "$work/out" "<- (nothing within 1 s)" "missing reply shown"
check_has "$work/out" "vantle-drive: line 3: rcpt <bob@example.com>: nothing more within 1 s, and no expectation says so" \
    "missing reply reported"
printf '%s\nexpect reply none\n' "$dropped" | check_status 0 "reply missing as expected" "$drive" -t 1 "unix:$psock" -
printf 'negotiate version=1\n' | check_status 1 "connection closed" "$drive" "unix:$psock" -
check_has "$work/out" "<- (the filter closed the connection)" "close shown"
printf 'negotiate version=1\nexpect closed\n' | check_status 0 "connection closed as expected" "$drive" "unix:$psock" -
printf 'negotiate\nexpect closed\n' | check_status 1 "connection open against expect closed" "$drive" -t 1 "unix:$psock" -
check_has "$work/out" "got: the connection still open after 1 s" "open connection reported"
stop_filter

# The README's script, as printed, against the README's filter; and a
# quoted pattern that does not match shows pattern and text quoted.
hsock=$work/hello.sock
mkdir "$work/readme"
awk '/^negotiate version=6 actions=0x1ff flags=0x1fffff$/ { on = 1 } on && /^```$/ { exit } on' "$README" \
    >"$work/readme/hello.drive"
cp "$EXAMPLES/message-body.txt" "$work/readme/"
HELLO_CONN="unix:$hsock" start_filter "$hsock" "$HELLO_FILTER"
check_has "$work/readme/hello.drive" 'expect reply reject "550 5.7.1 *"' "README script extracted"
check_status 0 "README script" "$drive" "unix:$hsock" "$work/readme/hello.drive"
check_has "$work/out" "vantle-drive: all 4 expectations held" "README script's expectations"
sed -i "s/expect reply reject \"550 5.7.1 \*\"/expect reply reject '550 5.7.2 *'/" "$work/readme/hello.drive"
check_status 1 "quoted pattern that does not match" "$drive" "unix:$hsock" "$work/readme/hello.drive"
check_has "$work/out" '      expected: "550 5.7.2 *"' "pattern shown quoted"
check_has "$work/out" '      actual:   "550 5.7.1 no mail for the trap"' "text shown quoted"
# A filter that stops reading: writes give up at the deadline too.
kill -STOP "$filter_pid"
long=$(head -c 100000 /dev/zero | tr '\0' x)
for _ in 1 2 3 4 5 6 7 8; do printf 'macro connect x=%s\n' "$long"; done >"$work/flood.drive"
timeout 60 "$drive" -t 1 "unix:$hsock" "$work/flood.drive" >"$work/out" 2>&1
check_equal 1 "$?" "writes to a filter that does not read end at the deadline"
check_has "$work/out" "(not sent" "unsent command shown"
kill -CONT "$filter_pid"
stop_filter

# Every frame a filter can send, from a filter that sends them all.
msock=$work/mod.sock
start_filter "$msock" "$MOD_FILTER" "unix:$msock"
cat >"$work/mods.drive" <<'SCRIPT'
negotiate
expect reply options version=6 actions=0x1ff flags=0x2000 macros?1?="{client_name} j"
connect client.example.net unix /var/run/client.sock
helo client.example.net
expect reply none
mail <alice@example.org>
rcpt <tempfail@example.com>
expect reply tempfail 451-4.7.1 first line\r\n451 4.7.1 try again later
rcpt <bob@example.com>
data
eoh
body Hello
eom
expect header-added X-Added one
expect header-changed subject changed
expect header-changed X-Old
expect header-inserted X-First top
expect rcpt-added <new@example.com>
expect rcpt-added <par@example.com>
expect rcpt-deleted <old@example.com>
expect from-changed <from@example.com>
expect body-replaced xxx*xend
expect quarantined held for review
expect progress
expect reply accept
expect not rcpt-added <bob@example.com>
quit
expect closed
helo too.late
SCRIPT
check_status 1 "modifications, then a command after the close" "$drive" -t 5 "unix:$msock" "$work/mods.drive"
out=$work/out
check_lacks "$out" "FAILED" "every expectation about the modifications holds"
check_has "$out" "<- (no reply: the filter negotiated not to answer this step)" "unanswered HELO not waited for"
check_lacks "$out" "nothing within" "no wait ran into the time-out"
check_has "$out" "<- header-changed X-Old[1] (deleted)" "deleted header shown"
check_has "$out" "<- header-inserted X-First[0]: top" "inserted header shown with its index"
check_has "$out" "<- rcpt-added <par@example.com> NOTIFY=NEVER" "recipient arguments shown"
check_has "$out" "<- from-changed <from@example.com> SIZE=10" "sender arguments shown"
check_has "$out" "<- body-replaced 150000 bytes: \"xxxx" "body in three frames shown as one"
check_has "$out" "<- tempfail 451-4.7.1 first line\\r\\n451 4.7.1 try again later" "reply text escaped"
check_has "$out" "-> helo too.late  (not sent: the connection is closed)" "command after the close"
check_has "$out" "vantle-drive: 1 command not sent: the connection closed early" "summary of the early close"

# Patterns: ="..." is the text itself, case included; a shell pattern keeps
# its special characters and ignores case; a failed one says where the texts
# part, and a shell pattern that reads exactly like the text says why it
# still does not match.
cat >"$work/patterns.drive" <<'SCRIPT'
negotiate
connect client.example.net unknown
mail <alice@example.org>
rcpt <policy@example.com>
expect reply reject ="550 5.7.1 [policy] refused"
expect reply reject =550 5.7.1 [policy] refused
expect reply reject "550 5.7.1 \[POLICY] *"
rcpt <POLICY@example.com>
expect not reply reject ="550 5.7.1 [policy] refused"
expect reply reject "550 5.7.1 \[policy] refused"
quit
SCRIPT
check_status 0 "literal and shell patterns" "$drive" "unix:$msock" "$work/patterns.drive"
check_has "$work/out" "all 5 expectations held" "every pattern expectation held"
cat >"$work/patterns-fail.drive" <<'SCRIPT'
negotiate
connect client.example.net unknown
mail <alice@example.org>
rcpt <POLICY@example.com>
expect reply reject ="550 5.7.1 [policy] refused"
rcpt <policy@example.com>
expect reply reject "550 5.7.1 [policy] refused"
quit
SCRIPT
check_status 1 "patterns that fail" "$drive" "unix:$msock" "$work/patterns-fail.drive"
out=$work/out
check_has "$out" '      expected: ="550 5.7.1 [policy] refused"' "literal pattern shown with its ="
check_has "$out" '      actual:   "550 5.7.1 [POLICY] refused"' "text beside the literal pattern"
check_has "$out" '      first difference at offset 11: expected ..." 5.7.1 [policy] refused", actual ..." 5.7.1 [POLICY] refused"' \
    "literal: first differing offset and the bytes around it"
check_has "$out" "      the text agrees with the pattern up to offset 10, where the pattern's special character '[' begins; the text is the pattern itself: write =\"...\" to compare it as it is" \
    "shell pattern that looks like the text explained"
stop_filter

finish
