// <qldb/map.hpp> alone is enough to create a map: the safety flag that
// open_options::create needs comes with it.
#include <qldb/map.hpp>

int main() {
    qldb::open_options o;
    o.create = true;
    o.safety = QL_SAFE_CREATE;
    return o.create ? 0 : 1;
}
