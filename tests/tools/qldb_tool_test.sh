# qldb-tool as a map administrator uses it: make, get, dump, append, types,
# the errors of bad input and of the command line, waiting for a map in use,
# and a map of 100,000 lines.
. "$(dirname "$0")/lib.sh"
tool=$QLDB_TOOL
cd "$work" || exit 1

cat >lines <<'LINES'
# blocked recipients
bob@example.com   bounced   

example.net whole domain, closed
LINES
check_status 0 "make" "$tool" make blk <lines
check_status 0 "get" "$tool" get blk bob@example.com
check_equal "bounced" "$(cat out)" "get prints the value, trailing blanks dropped"
check_status 0 "get value with blanks" "$tool" get blk example.net
check_equal "whole domain, closed" "$(cat out)" "value keeps its inner blanks"
check_status 1 "get of a missing key" "$tool" get blk carol@example.com
check_equal "" "$(cat out)" "nothing printed for a missing key"
check_status 0 "dump" "$tool" dump blk
check_equal "bob@example.com bounced
example.net whole domain, closed" "$(sort out)" "dump gives back every record as a line"

# The dump is input for make: a round trip changes nothing.
"$tool" dump blk | "$tool" make copy
check_equal "$("$tool" dump blk | sort)" "$("$tool" dump copy | sort)" "dump | make round trip"

# Bad input names its lines and leaves the map as it was.
printf 'a 1\nlonely\nb 2\nalso-lonely   \n' >bad
check_status 2 "make with lines lacking values" "$tool" make blk <bad
check_has err "line 2: key without value" "first bad line named"
check_has err "line 4: key without value" "second bad line named"
check_status 0 "map unchanged after bad input" "$tool" get blk bob@example.com
check_status 1 "nothing of the bad input stored" "$tool" get blk a
printf 'k 1\nj 2\nk 3\n' >dup
check_status 2 "make with a duplicate key" "$tool" make blk <dup
check_has err "line 3: duplicate key \"k\"" "duplicate named with its line"
check_status 0 "map unchanged after a duplicate" "$tool" get blk bob@example.com
ls | grep -q '\.new\.' && fail "temporary map left behind: $(ls)"

# Replace drops what the new input lacks; append keeps it and replaces values.
printf 'carol@example.com left\n' | "$tool" make blk
check_status 1 "replace drops old keys" "$tool" get blk bob@example.com
printf 'dave@example.com new\ncarol@example.com moved\n' | "$tool" make -a blk
check_equal "carol@example.com moved
dave@example.com new" "$("$tool" dump blk | sort)" "append adds and replaces"

# A btree map walks in key order; get finds it without being told the type.
printf 'b 2\nc 3\na 1\n' | "$tool" make -t btree tree
check_equal "a 1
b 2
c 3" "$("$tool" dump tree)" "btree dump in key order"
check_status 0 "get on a btree map" "$tool" get tree b
check_equal "2" "$(cat out)" "btree value"
printf 'd 4\n' | "$tool" make -a tree
check_equal "d 4" "$("$tool" dump tree | tail -1)" "append keeps the btree type"

check_status 0 "types" "$tool" types
check_equal "hash
btree
implicit" "$(cat out)" "types lists the map types"

# A mistake on the command line is named in the first line, before the usage
# of what was asked for; nothing is opened or read.
while IFS='|' read -r args said; do
    # shellcheck disable=SC2086
    check_status 2 "qldb-tool $args" "$tool" $args </dev/null
    check_equal "qldb-tool: $said" "$(head -1 err)" "qldb-tool $args names the mistake"
    check_equal "usage: qldb-tool" "$(sed -n '2s/^\(usage: qldb-tool\).*/\1/p' err)" "qldb-tool $args: usage follows"
done <<'CASES'
|no command given
frob|unknown command "frob"
make|make: no MAP given
make -x blk|make: unknown option "-x"
make -t|make: -t needs a value
make -t dbm x|make: -t takes hash or btree, not "dbm"
make blk extra|make: unexpected argument "extra"
get blk|get: no KEY given
get -w abc blk k|get: -w takes a number of seconds from 0 to 31622400, not "abc"
get -w -1 blk k|get: -w takes a number of seconds from 0 to 31622400, not "-1"
dump -w 5x blk|dump: -w takes a number of seconds from 0 to 31622400, not "5x"
dump|dump: no MAP given
types extra|types: unexpected argument "extra"
CASES
check_status 1 "a key that looks like an option" "$tool" get blk --bob
check_has err 'no key "--bob"' "options end with the map's name"
check_status 0 "--version" "$tool" --version
grep -Eqx 'qldb-tool [0-9]+\.[0-9]+\.[0-9]+' out || fail "--version: \"$(cat out)\" is no toolkit version"

# A map that cannot be opened is named by its file, with the reason in words.
check_status 2 "get on a missing map" "$tool" get nosuchmap key
check_equal "qldb-tool: cannot open map nosuchmap.db: no such map file" "$(cat err)" "error names the map"
printf 'no map at all\n' >junk.db
check_status 2 "get on a file that is no map" "$tool" get junk key
check_has err "cannot open map junk.db: not a hash or btree map" "a damaged map is not called missing"
mkdir shared && chmod 0775 shared
printf 'a 1\n' | check_status 2 "make in a group-writable directory" "$tool" make shared/m
check_has err "cannot make map shared/m.db: holding directory is unsafe" "safety refusal explained"
printf 'a 1\n' | "$tool" make open && chmod g+w open.db
check_status 2 "get on a group-writable map" "$tool" get open a
check_has err "open map open.db: map file is writable by group or others" "refusal in words, not an errno text"
# A map given to the user that reads it passes that user's checks, but not
# root's update: the refusal names the layout that works.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    printf 'a 1\n' | "$tool" make given && chown nobody given.db
    printf 'b 2\n' | check_status 2 "make -a on a map owned by another user" "$tool" make -a given
    check_has err "cannot open map given.db: map file is owned by another user (the layout that works: root owns the map, the mail group reads it, mode 0640, and root updates it with qldb-tool)" "owner refusal names the recipe"
fi

# Addresses are keys without regard to case, unless -f keeps case for both.
printf 'Trap@Example.COM caught\n' | "$tool" make fold
check_equal "trap@example.com caught" "$("$tool" dump fold)" "make stores keys in lower case"
for key in trap@example.com TRAP@example.Com; do
    check_status 0 "get $key" "$tool" get fold "$key"
done
printf 'Trap@Example.COM caught\nTRAP@example.com again\n' | check_status 2 "keys equal but for case" "$tool" make fold
check_has err "duplicate key \"trap@example.com\"" "keys that differ in case only are duplicates"
printf 'Trap@Example.COM caught\n' | "$tool" make -f kept
check_status 0 "get -f with the key as typed" "$tool" get -f kept Trap@Example.COM
check_status 1 "get -f in another case" "$tool" get -f kept trap@example.com
check_status 1 "get folds, the -f map does not" "$tool" get kept Trap@Example.COM

# 100,000 lines in a few seconds.
seq 1 100000 | sed 's/.*/user&@example.com value &/' >big
start=$(date +%s%N)
check_status 0 "make of 100,000 lines" "$tool" make big <big
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed_ms" -lt 10000 ] || fail "100,000 lines took ${elapsed_ms} ms"
check_status 0 "get in the big map" "$tool" get big user77777@example.com
check_equal "value 77777" "$(cat out)" "big map value"
check_equal 100000 "$("$tool" dump big | wc -l)" "big map holds every line"

# A map in use: a dump that nobody reads holds the shared lock (its output
# fills the FIFO and it waits there). A writer says after a second which lock
# it waits for; with -w it gives up after that many seconds, without -w it
# goes on once the lock is free.
mkfifo held
"$tool" dump big >held &
dump_pid=$!
exec 3<held
read -r _ <&3 || fail "the dump wrote nothing"
printf 'late@example.com new\n' >late
check_status 2 "make -a -w 2 on a map in use" "$tool" make -a -w 2 big <late
check_equal "qldb-tool: waiting for the exclusive lock on big.db (held by another process)
qldb-tool: gave up waiting for the exclusive lock on big.db (held by another process) after 2 seconds (-w 2)" \
    "$(cat err)" "a bounded wait says what it waits for and gives up"
check_status 2 "make -w 0 on a map in use" "$tool" make -w 0 big <late
check_equal "qldb-tool: gave up waiting for the exclusive lock on big.db (held by another process) after 0 seconds (-w 0)" \
    "$(cat err)" "-w 0 does not wait"
check_status 0 "readers share the lock" "$tool" get -w 0 big user1@example.com
"$tool" make -a big <late 2>waiting &
writer_pid=$!
for _ in $(seq 1 100); do
    grep -q "waiting for the exclusive lock on big.db" waiting && break
    sleep 0.1
done
check_has waiting "qldb-tool: waiting for the exclusive lock on big.db (held by another process)" "an unbounded wait says what it waits for"
check_status 1 "the writer waits for the lock" "$tool" get big late@example.com
cat <&3 >/dev/null
exec 3<&-
wait "$dump_pid" || fail "the dump that held the lock failed"
wait "$writer_pid" || fail "the waiting writer failed: $(cat waiting)"
check_status 0 "the waiting writer went on once the lock was free" "$tool" get big late@example.com

finish
