// The start of a library filter under benchmark: register, listen, say so.
#ifndef BENCH_SERVERS_SERVE_H
#define BENCH_SERVERS_SERVE_H

#include <vantle/vantle.h>

#include <cstdio>

namespace bench {

// Registers desc, opens its socket on spec and serves until stopped. The
// socket listens before "ready" is printed, so connections the driver opens
// from then on wait in its queue until qlfi_main accepts them.
inline int serve_filter(filter_desc &desc, const char *spec) {
    if (qlfi_register(&desc) != 0 || qlfi_setconn(spec) != 0 || qlfi_opensocket(1) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s\n", desc.xxfi_name, spec);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return qlfi_main() == 0 ? 0 : 1;
}

}  // namespace bench

#endif
