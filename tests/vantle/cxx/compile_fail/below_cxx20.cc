// Compiled with -std=c++17, the first error says what is missing; the mend
// (FIXED) is compiling it with -std=c++20.
#include <vantle/filter.hpp>

struct Counter {
    vantle::verdict on_eom(vantle::session &) { return vantle::verdict::continue_; }
};

int main() {
    vantle::serve<Counter>(vantle::options{});
}
