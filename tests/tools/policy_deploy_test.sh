# The sample filter deployed as an administrator deploys it: started as root,
# it opens its socket with mode 0660 and the mail server's group, drops to
# an unprivileged user and serves a process of that group, while others are
# shut out; a second instance on the same socket refuses to start. A map
# that root's updates would break, a pid file someone else owns, and a socket
# path the README's filter cannot bind are each named at start. Needs root
# for the scratch user and group, which it removes again.
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (creates a scratch user and group)"
    exit 77
fi

# Scratch names short enough for every useradd.
grp=vtg$$
usr=vtu$$
remove_accounts() {
    userdel "$usr" 2>/dev/null
    groupdel "$grp" 2>/dev/null
    cleanup
}
trap remove_accounts EXIT
groupadd "$grp" || { fail "groupadd"; finish; }
useradd -M -N -g "$grp" -s /usr/sbin/nologin "$usr" || { fail "useradd"; finish; }

# What the other users run and read is copied where they can reach it: the
# source and build trees may sit in a private directory.
chmod 0755 "$work"
mkdir -m 0755 "$work/bin" "$work/examples"
cp "$EXAMPLES"/*.drive "$EXAMPLES/message-body.txt" "$work/examples/"
cp "$VANTLE_DRIVE" "$work/bin/vantle-drive"
cp "$HELLO_FILTER" "$work/bin/hello"
chmod -R a+rX "$work/bin" "$work/examples"
drive=$work/bin/vantle-drive
examples=$work/examples

# The map readable by the filter's group only; the runtime directory the
# filter's user owns, so that it can remove its socket at stop. The pid file
# in a directory of root's, which the filter cannot remove once it has
# dropped root.
"$QLDB_TOOL" make "$work/blocked" <"$EXAMPLES/blocked.map" || fail "making the block map"
chgrp "$grp" "$work/blocked.db"
chmod 0640 "$work/blocked.db"
mkdir -m 0750 "$work/run"
chown "nobody:$grp" "$work/run"
sock=$work/run/policy.sock
mkdir -m 0755 "$work/piddir"
pidfile=$work/piddir/policy.pid

start_filter "$sock" "$VANTLE_POLICY" -u "nobody:$grp" -M 0660 -f -p "unix:$sock" -m "$work/blocked" -P "$pidfile"
check_equal "nobody" "$(ps -o user= -p "$filter_pid" | tr -d ' ')" "filter runs as nobody"
check_equal "$grp" "$(ps -o group= -p "$filter_pid" | tr -d ' ')" "filter runs with the group of -u"
check_equal "660 $grp" "$(stat -c '%a %G' "$sock")" "socket mode and group"

as_member() { setpriv --reuid="$usr" --regid="$grp" --init-groups "$@"; }
as_outsider() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
check_status 0 "conversation from a member of the group" as_member "$drive" "unix:$sock" \
    "$examples/reject.drive"
check_has "$work/out" "blocked by policy: domain closed to mail" "the member got the filter's verdict"
check_status 2 "a process outside the group" as_outsider "$drive" -t 1 "unix:$sock" \
    "$examples/reject.drive"
check_has "$work/err" "Permission denied" "outsider refused by the socket's mode"

check_status 1 "second instance" "$VANTLE_POLICY" -u "nobody:$grp" -M 0660 -f -p "unix:$sock" -m "$work/blocked"
check_has "$work/err" "another process listens on this socket" "second instance says why"
check_status 0 "first instance still serving" as_member "$drive" "unix:$sock" "$examples/accept.drive"
check_equal "660 $grp" "$(stat -c '%a %G' "$sock")" "socket untouched by the second instance"

# A map the service user cannot read stops the filter at start.
chmod 0600 "$work/blocked.db"
check_status 1 "map unreadable by the service user" "$VANTLE_POLICY" -u "nobody:$grp" -f \
    -p "unix:$work/run/other.sock" -m "$work/blocked"
check_has "$work/err" "cannot open map" "unreadable map named at start"
chmod 0640 "$work/blocked.db"

# Maps that a later update by root would break are refused at start, with
# the recipe that works.
recipe="chown root:$grp $work/blocked.db && chmod 0640 $work/blocked.db, and update it as root with qldb-tool"
while IFS='|' read -r owner mode want; do
    chown "$owner" "$work/blocked.db"
    chmod "$mode" "$work/blocked.db"
    check_status 1 "map $owner $mode" "$VANTLE_POLICY" -u "nobody:$grp" -f -p "unix:$work/run/other.sock" \
        -m "$work/blocked"
    check_has "$work/err" "cannot start: map $work/blocked.db $want" "map $owner $mode refused"
    check_has "$work/err" "$recipe" "map $owner $mode: recipe named"
    check_equal 1 "$(wc -l <"$work/err")" "one line for map $owner $mode"
done <<CASES
nobody:$grp|0640|is owned by nobody, not root
$usr:$grp|0640|is owned by $usr, not root
root:$grp|0660|is writable by group or others (mode 0660)
root:$grp|0642|is writable by group or others (mode 0642)
CASES
chown "root:$grp" "$work/blocked.db"
chmod 0640 "$work/blocked.db"

# A pid file another user planted in a directory everybody may write to is
# refused and stays as it was.
mkdir -m 1777 "$work/sticky"
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "echo 4242 >$work/sticky/policy.pid"
check_status 1 "pid file of another user" "$VANTLE_POLICY" -u "nobody:$grp" -f -p "unix:$work/run/other.sock" \
    -m "$work/blocked" -P "$work/sticky/policy.pid"
check_has "$work/err" "cannot start: pid file $work/sticky/policy.pid is owned by nobody" "foreign pid file named"
check_equal "4242 nobody" "$(cat "$work/sticky/policy.pid") $(stat -c %U "$work/sticky/policy.pid")" \
    "foreign pid file untouched"

# The README's C filter, run by a user who cannot bind its socket, says why.
HELLO_CONN="unix:$work/piddir/hello.sock" check_status 1 "README filter that cannot bind" \
    as_member "$work/bin/hello"
check_has "$work/err" "$work/piddir/hello.sock" "README filter names the socket"
check_has "$work/err" ": Permission denied" "README filter names the reason"

check_equal "$filter_pid" "$(cat "$pidfile")" "pid file written after the drop"
stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
[ -e "$sock" ] && fail "socket left behind by the unprivileged filter"
# The unprivileged filter cannot remove its pid file from root's directory:
# it says so, and leaves it naming no process.
check_has "$work/filter.log" "cannot remove pid file $pidfile: Permission denied; emptied instead" \
    "pid file kept logged"
check_equal "" "$(cat "$pidfile")" "pid file left empty"

# Under socket activation the filter runs as its own user from the start: a
# launcher holds the socket (root, the mail group, 0660) and hands it over,
# and the filter's own -p path serves it as it is. The program and its
# libraries are copied where that user can reach them.
mkdir -m 0755 "$work/lib"
ldd "$VANTLE_POLICY" | awk '/lib(vantle|qldb)\.so/ { print $3 }' | xargs -I{} cp -L {} "$work/lib/"
cp "$VANTLE_POLICY" "$work/bin/vantle-policy"
chmod -R a+rX "$work/lib" "$work/bin"
# Each command execs the next, so that the filter keeps the process ID the
# test waits for and stops.
python=$(python3 -c 'import sys; print(sys.executable)')
asock=$work/run/activated.sock
activated=(env "LD_LIBRARY_PATH=$work/lib" "$python" "$TESTS/activate.py" "$asock" nobody "$grp"
    "$work/bin/vantle-policy")
# The launcher's socket is there before the filter runs: wait for the filter.
wait_listening() {
    for _ in $(seq 1 200); do
        grep -q "listening on" "$work/filter.log" && return 0
        sleep 0.05
    done
    fail "filter did not say it listens"
    sed 's/^/    | /' "$work/filter.log" >&2
}
start_filter "$asock" "${activated[@]}" -f -M 0600 -p "unix:$asock" -m "$work/blocked"
wait_listening
check_equal "nobody $grp" "$(ps -o user=,group= -p "$filter_pid" | xargs)" "activated filter runs as its own user"
check_status 0 "conversation through the inherited socket" as_member "$drive" "unix:$asock" \
    "$examples/reject.drive"
check_has "$work/out" "blocked by policy: domain closed to mail" "activated filter's verdict"
stop_filter
check_equal 0 "$filter_status" "activated filter's exit status"
check_equal "660 root $grp" "$(stat -c '%a %U %G' "$asock" 2>/dev/null)" \
    "inherited socket neither re-moded nor removed"
# The service unit without the socket unit: no root either; the filter makes
# its socket with its own group and -M's mode, and removes it at its stop.
osock=$work/run/own.sock
start_filter "$osock" env "LD_LIBRARY_PATH=$work/lib" setpriv --reuid=nobody --regid="$grp" --clear-groups \
    "$work/bin/vantle-policy" -f -M 0660 -p "unix:$osock" -m "$work/blocked"
wait_listening
check_equal "660 nobody $grp" "$(stat -c '%a %U %G' "$osock")" "socket of a filter started without root"
check_status 0 "conversation with a filter started without root" as_member "$drive" "unix:$osock" \
    "$examples/accept.drive"
stop_filter
check_equal 0 "$filter_status" "exit status of a filter started without root"
[ -e "$osock" ] && fail "socket left behind by a filter started without root"

# A map its owner could not update as root is refused there too.
chown "nobody:$grp" "$work/blocked.db"
rm -f "$asock"
check_status 1 "activated filter, map of the service user" "${activated[@]}" -f -p "unix:$asock" -m "$work/blocked"
check_has "$work/err" "cannot start: map $work/blocked.db is owned by nobody, not root" "activated: map refused"
chown "root:$grp" "$work/blocked.db"

finish
