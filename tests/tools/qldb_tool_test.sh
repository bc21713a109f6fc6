# qldb-tool as a map administrator uses it: make, get, dump, append, types,
# the errors of bad input, and a map of 100,000 lines.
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

for args in "" "make" "get blk" "dump" "frob" "make -t dbm x" "types extra"; do
    # shellcheck disable=SC2086
    check_status 2 "usage: qldb-tool $args" "$tool" $args </dev/null
done
check_status 2 "get on a missing map" "$tool" get nosuchmap key
check_has err "nosuchmap: no such map file" "error names the map"
printf 'no map at all\n' >junk.db
check_status 2 "get on a file that is no map" "$tool" get junk key
check_has err "junk: not a hash or btree map" "a damaged map is not called missing"
mkdir shared && chmod 0775 shared
printf 'a 1\n' | check_status 2 "make in a group-writable directory" "$tool" make shared/m
check_has err "shared/m: holding directory is unsafe" "safety refusal explained"
printf 'a 1\n' | "$tool" make open && chmod g+w open.db
check_status 2 "get on a group-writable map" "$tool" get open a
check_has err "open: map file is writable by group or others" "refusal in words, not an errno text"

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

finish
