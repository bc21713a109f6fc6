// The end of a message is always answered: on_eom cannot be a step that only
// looks.
#include <vantle/filter.hpp>

struct Collector {
#ifdef FIXED
    vantle::verdict on_eom(vantle::session &) { return vantle::verdict::continue_; }
#else
    void on_eom(vantle::session &) {}
#endif
};

int main() {
    vantle::serve<Collector>(vantle::options{});
}
