// An iterator over a map that is gone at the end of the statement.
#include <qldb/map.hpp>

int main() {
#ifdef FIXED
    qldb::map m("/etc/mail/senders", qldb::access::read);
    auto it = m.begin();
#else
    auto it = qldb::map("/etc/mail/senders", qldb::access::read).begin();
#endif
    return it == std::default_sentinel ? 0 : 1;
}
