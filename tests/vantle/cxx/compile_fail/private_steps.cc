// A class whose steps sit before `public:`: the library cannot see them, so
// without the check the filter would answer "continue" to everything.
#include <vantle/filter.hpp>

class Policy {
#ifdef FIXED
  public:
#endif
    vantle::verdict on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) {
        return vantle::verdict::reject;
    }
    vantle::verdict on_eom(vantle::session &) { return vantle::verdict::continue_; }
};

int main() {
    vantle::serve<Policy>(vantle::options{});
}
