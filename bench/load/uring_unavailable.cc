// Built when liburing is not installed: the generator runs on epoll.
#include "load/session.h"

namespace bench {

bool run_uring(load_session &, std::string &err, bool &unavailable) {
    unavailable = true;
    err = "built without liburing";
    return false;
}

}  // namespace bench
