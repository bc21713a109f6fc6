// The calls a filter program makes to register and run. The registration
// lives in process-wide values that the setters write before qlfi_main and
// the transport only reads afterwards.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <ql/ql.h>

#include "internal/alloc.h"
#include "internal/interface_version.h"
#include "internal/log.h"
#include "internal/transport.h"
#include "transport/listen_socket.h"

namespace {
constexpr int kDefaultTimeout = 7210;
constexpr int kDefaultBacklog = 128;
constexpr char kUnknownName[] = "Unknown";

filter_desc *qlfi = nullptr;
char *conn = nullptr;
int dbg = 0;
int timeout = kDefaultTimeout;
int backlog = kDefaultBacklog;
// Set while qlfi_main serves: connection threads read the registration and
// the log destination, which may change only while none can run. The flag is
// set, and tested by the calls that would change what they read, under
// setup_mutex, so a registration is either whole before qlfi_main starts or
// refused.
std::mutex setup_mutex;
bool running = false;

void set_running(bool now) {
    std::lock_guard<std::mutex> lock(setup_mutex);
    running = now;
}

// Set by a failed qlfi_register and cleared by a successful one: the block
// behind qlfi may then hold a half-made registration that must not be run.
bool registration_failed = false;

// Log lines need a name even after a failed registration left none.
const char *filter_name() {
    return qlfi != nullptr && qlfi->xxfi_name != nullptr ? qlfi->xxfi_name : kUnknownName;
}
// The descriptor's name is const for the filter's sake (it may be a string
// literal); the library's copy is a block of its own.
void free_name() {
    free(const_cast<char *>(qlfi->xxfi_name));
    qlfi->xxfi_name = nullptr;
}
}  // namespace

namespace {

int register_desc(filter_desc *desc) {
    if (desc == nullptr) return -1;
    if (qlfi == nullptr) {
        qlfi = static_cast<filter_desc *>(va_malloc(sizeof(filter_desc)));
        if (qlfi == nullptr) return -1;
    } else {
        // A new registration replaces the old one, name included.
        free_name();
    }
    *qlfi = *desc;
    if (desc->xxfi_name == nullptr) desc->xxfi_name = kUnknownName;
    size_t size = strlen(desc->xxfi_name) + 1;
    char *name = static_cast<char *>(va_malloc(size));
    qlfi->xxfi_name = name;
    if (name == nullptr) return -1;
    (void)ql_strlcpy(name, desc->xxfi_name, size);

    if (va_version_accepted(qlfi->xxfi_version)) return 0;
    va_log(LOG_ERR, "%s: qlfi_register: version mismatch application: %d != vantle: %d", qlfi->xxfi_name,
           qlfi->xxfi_version, kLibraryVersion);
    free_name();
    return -1;
}

// Whether qlfi_opensocket and qlfi_main may go on; after a failed
// registration they refuse, and say why.
bool runnable() {
    if (registration_failed) {
        va_log(LOG_ERR, "%s: no filter is registered", filter_name());
        return false;
    }
    return qlfi != nullptr;
}

}  // namespace

int qlfi_register(filter_desc *desc) {
    std::lock_guard<std::mutex> lock(setup_mutex);
    if (running) return -1;
    int rc = register_desc(desc);
    registration_failed = rc != 0;
    return rc;
}

int qlfi_setconn(const char *spec) {
    if (spec == nullptr || *spec == '\0') return -1;
    size_t size = strlen(spec) + 1;
    // The earlier specification stays when the copy cannot be made.
    char *copy = static_cast<char *>(va_malloc(size));
    if (copy == nullptr) return -1;
    (void)ql_strlcpy(copy, spec, size);
    free(conn);
    conn = copy;
    return 0;
}

// 0 waits for ever; a negative limit would end every connection at its
// first wait.
int qlfi_settimeout(int seconds) {
    if (seconds < 0) return -1;
    timeout = seconds;
    return 0;
}

int qlfi_setbacklog(int value) {
    if (value <= 0) return -1;
    backlog = value;
    return 0;
}

int qlfi_setdbg(int level) {
    dbg = level;
    return 0;
}

int qlfi_setstoptimeout(int seconds) {
    if (seconds < 0) return -1;
    va_setstoptimeout(seconds);
    return 0;
}

int qlfi_setsockmode(mode_t mode, gid_t group) {
    // Permission bits only: a socket file has no use for the file type.
    if ((mode & ~static_cast<mode_t>(07777)) != 0) return -1;
    va_setsockmode(mode, group);
    return 0;
}

int qlfi_setlogfn(void (*fn)(int priority, const char *line, void *arg), void *arg) {
    std::lock_guard<std::mutex> lock(setup_mutex);
    if (running) return -1;
    va_log_set_fn(fn, arg);
    return 0;
}

const char *qlfi_lasterror(void) {
    return va_log_last_error();
}

int qlfi_opensocket(int remove_socket) {
    if (!runnable() || conn == nullptr) return -1;
    return va_opensocket(conn, backlog, dbg, remove_socket, qlfi);
}

int qlfi_main(void) {
    if (!runnable()) return -1;
    signal(SIGPIPE, SIG_IGN);
    if (conn == nullptr) {
        va_log(LOG_ERR, "%s: missing connection information", filter_name());
        return -1;
    }
    // Made before anything is served: a wait that could not see "end now"
    // would sit out its whole time-out.
    if (!va_run_prepare()) {
        va_log(LOG_ERR, "%s: cannot make the stop wake-up pipes: %s", filter_name(), strerror(errno));
        return -1;
    }
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        (void)atexit(va_clean_signals);
        cleanup_registered = true;
    }
    set_running(true);
    if (va_control_startup(filter_name()) != 0) {
        va_log(LOG_ERR, "%s: Couldn't start signal thread", filter_name());
        set_running(false);
        return -1;
    }
    int rc = va_listener(conn, dbg, qlfi, static_cast<int64_t>(timeout), backlog);
    set_running(false);
    // The listener has ended: signals go back to the program now rather than
    // at exit, so that a program that goes on after qlfi_main can be stopped.
    va_clean_signals();
    return rc == 0 ? 0 : -1;
}

int qlfi_stop(void) {
    va_stop_vantles(1);
    return 0;
}
