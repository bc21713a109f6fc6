// A filter with a name and no steps: what the socket and set-up tests need
// registered before the library will open a socket or serve one.
#ifndef TESTS_VANTLE_TRANSPORT_BARE_FILTER_H
#define TESTS_VANTLE_TRANSPORT_BARE_FILTER_H

#include <vantle/vantle.h>

namespace vt {

// qlfi_register's result; name must outlive the registration.
inline int register_bare_filter(const char *name) {
    filter_desc d{};
    d.xxfi_name = name;
    d.xxfi_version = QLFI_VERSION;
    return qlfi_register(&d);
}

}  // namespace vt

#endif
