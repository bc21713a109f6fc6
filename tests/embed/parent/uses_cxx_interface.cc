// The C++ interface on the static library: a filter whose connection
// specification the library refuses, so serve() must fail at set-up.
#include <vantle/filter.hpp>

#include <cstdio>

namespace {
struct refuse_all {
    vantle::verdict on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) {
        return vantle::verdict::reject;
    }
};
}  // namespace

int main() {
    vantle::options o;
    o.name = "embedded";
    o.connection = "nonsense:nowhere";
    o.log = [](int, std::string_view) {};
    try {
        vantle::serve<refuse_all>(o);
    } catch (const vantle::error &e) {
        std::printf("%s\n", e.what());
        return e.code() == vantle::errc::setup_failed ? 0 : 1;
    }
    return 1;
}
