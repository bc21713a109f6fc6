// A final class cannot be looked into for private members; one without any
// public step is still refused, and the message names the fix.
#include <vantle/filter.hpp>

class Policy final {
#ifdef FIXED
  public:
#endif
    vantle::verdict on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) {
        return vantle::verdict::reject;
    }
};

int main() {
    vantle::serve<Policy>(vantle::options{});
}
