// The signal thread: SIGHUP, SIGTERM and SIGINT are blocked in the thread
// that starts the library, so every thread the library starts inherits the
// mask, and one thread takes them with sigwait. The first asks for a
// graceful stop, any later one for the end of every connection now.
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

#include <ql/ql.h>

#include "internal/log.h"
#include "internal/transport.h"

namespace {
constexpr std::array<int, 3> kStopSignals{SIGHUP, SIGTERM, SIGINT};

struct signal_thread {
    std::mutex mu;  // startup and clean-up
    bool running = false;
    pthread_t thread{};
    pthread_t starter{};
    sigset_t saved_mask{};
    std::atomic<bool> quitting{false};
    char name[256] = "";
};
signal_thread st;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

void *signal_loop(void *) {
    const sigset_t set = stop_set();
    int seen = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (st.quitting.load(std::memory_order_acquire)) return nullptr;
        if (++seen == 1) {
            va_log(LOG_INFO, "%s: signal %d: finishing live connections", st.name, sig);
            va_stop_vantles(1);
        } else {
            va_log(LOG_INFO, "%s: signal %d: ending live connections now", st.name, sig);
            va_stop_vantles(2);
        }
    }
}
}  // namespace

int va_control_startup(const char *name) {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.running) return 0;
    ql_strlcpy(st.name, name != nullptr ? name : "Unknown", sizeof st.name);
    const sigset_t set = stop_set();
    if (pthread_sigmask(SIG_BLOCK, &set, &st.saved_mask) != 0) return -1;
    st.quitting.store(false, std::memory_order_release);
    if (pthread_create(&st.thread, nullptr, signal_loop, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &st.saved_mask, nullptr);
        return -1;
    }
    st.starter = pthread_self();
    st.running = true;
    return 0;
}

void va_clean_signals() {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.running) return;
    st.quitting.store(true, std::memory_order_release);
    // Any signal of the set wakes sigwait; the thread then sees quitting.
    pthread_kill(st.thread, SIGHUP);
    pthread_join(st.thread, nullptr);
    // Only the thread that blocked the signals can have them unblocked; a
    // signal that arrived since is then delivered as the program set it up.
    if (pthread_equal(pthread_self(), st.starter)) pthread_sigmask(SIG_SETMASK, &st.saved_mask, nullptr);
    st.running = false;
}
