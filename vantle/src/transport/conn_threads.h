// The threads that run connections: started by the accept loop, each joined
// as soon as the next one finishes (or by the listener once none is left),
// and all waited for before the listener returns.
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
    // Threads that have not finished yet.
    [[nodiscard]] size_t live();
    // Joins a thread that has finished and is not joined yet. Finished
    // threads join each other, so at most one is ever left to this.
    void reap();
    // Waits until every started thread has finished, and joins them all.
    void wait_all();
    // Waits at most `limit` for every started thread to finish; true when
    // they all have (and are joined), false when some still run (they are
    // left running).
    [[nodiscard]] bool wait_all_for(std::chrono::steady_clock::duration limit);

  private:
    struct node;
    static void *run(void *arg);

    pthread_attr_t attr_;
    bool attr_ok_;
    std::mutex mu_;
    std::condition_variable all_done_;
    size_t live_ = 0;
    node *last_finished_ = nullptr;  // finished, to be joined by the next
};

#endif
