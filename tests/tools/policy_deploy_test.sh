# The sample filter deployed as an administrator deploys it: started as root,
# it opens its socket with mode 0660 and the mail server's group, drops to
# an unprivileged user and serves a process of that group, while others are
# shut out; a second instance on the same socket refuses to start. Needs
# root for the scratch user and group, which it removes again.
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

# The map readable by the filter's group only; the runtime directory the
# filter's user owns, so that it can remove its socket at stop.
chmod 0755 "$work"
"$QLDB_TOOL" make "$work/blocked" <"$EXAMPLES/blocked.map" || fail "making the block map"
chgrp "$grp" "$work/blocked.db"
chmod 0640 "$work/blocked.db"
mkdir -m 0750 "$work/run"
chown "nobody:$grp" "$work/run"
sock=$work/run/policy.sock

start_filter "$sock" "$VANTLE_POLICY" -u "nobody:$grp" -M 0660 -f -p "unix:$sock" -m "$work/blocked"
check_equal "nobody" "$(ps -o user= -p "$filter_pid" | tr -d ' ')" "filter runs as nobody"
check_equal "$grp" "$(ps -o group= -p "$filter_pid" | tr -d ' ')" "filter runs with the group of -u"
check_equal "660 $grp" "$(stat -c '%a %G' "$sock")" "socket mode and group"

as_member() { setpriv --reuid="$usr" --regid="$grp" --init-groups "$@"; }
as_outsider() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
check_status 0 "conversation from a member of the group" as_member "$VANTLE_DRIVE" "unix:$sock" \
    "$EXAMPLES/reject.drive"
check_has "$work/out" "blocked by policy: domain closed to mail" "the member got the filter's verdict"
check_status 2 "a process outside the group" as_outsider "$VANTLE_DRIVE" -t 1 "unix:$sock" \
    "$EXAMPLES/reject.drive"
check_has "$work/err" "Permission denied" "outsider refused by the socket's mode"

check_status 1 "second instance" "$VANTLE_POLICY" -u "nobody:$grp" -M 0660 -f -p "unix:$sock" -m "$work/blocked"
check_has "$work/err" "another process listens on this socket" "second instance says why"
check_status 0 "first instance still serving" as_member "$VANTLE_DRIVE" "unix:$sock" "$EXAMPLES/accept.drive"
check_equal "660 $grp" "$(stat -c '%a %G' "$sock")" "socket untouched by the second instance"

# A map the service user cannot read stops the filter at start.
chmod 0600 "$work/blocked.db"
check_status 1 "map unreadable by the service user" "$VANTLE_POLICY" -u "nobody:$grp" -f \
    -p "unix:$work/run/other.sock" -m "$work/blocked"
check_has "$work/err" "cannot open map" "unreadable map named at start"
chmod 0640 "$work/blocked.db"

stop_filter
check_equal 0 "$filter_status" "exit status after SIGTERM"
[ -e "$sock" ] && fail "socket left behind by the unprivileged filter"
finish
