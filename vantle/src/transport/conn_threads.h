// The threads that run connections: started by the accept loop, joined as
// they finish, and all waited for before the listener returns.
#ifndef VANTLE_TRANSPORT_CONN_THREADS_H
#define VANTLE_TRANSPORT_CONN_THREADS_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/context.h"

class conn_threads {
  public:
    conn_threads();
    conn_threads(const conn_threads &) = delete;
    conn_threads &operator=(const conn_threads &) = delete;
    // Waits for every thread still running.
    ~conn_threads();

    // Runs va_engine and then va_clr_ctx on ctx on a new thread. Returns 0,
    // or an errno value when no thread could be started; ctx is then still
    // the caller's.
    [[nodiscard]] int start(filter_ctx *ctx);
    // Joins the threads that have finished so far.
    void reap();
    // Waits until every started thread has finished, and joins them all.
    void wait_all();
    // Waits at most `limit` for every started thread to finish; true when
    // they all have (and are joined).
    [[nodiscard]] bool wait_all_for(std::chrono::steady_clock::duration limit);
    // Threads started and not yet finished.
    [[nodiscard]] size_t live();

  private:
    struct node;
    static void *run(void *arg);

    pthread_attr_t attr_;
    bool attr_ok_;
    std::mutex mu_;
    std::condition_variable all_done_;
    size_t live_ = 0;
    node *finished_ = nullptr;
};

#endif
