// A range-for over from() of a temporary map: the map dies before the loop
// starts (only the range is kept alive).
#include <qldb/map.hpp>

int main() {
    int n = 0;
#ifdef FIXED
    qldb::map m("/etc/mail/senders", qldb::access::read);
    for (auto r : m.from("a")) n += static_cast<int>(r.key.size());
#else
    for (auto r : qldb::map("/etc/mail/senders", qldb::access::read).from("a")) n += static_cast<int>(r.key.size());
#endif
    return n;
}
