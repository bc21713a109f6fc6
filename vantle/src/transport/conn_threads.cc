#include "transport/conn_threads.h"

#include <cerrno>
#include <new>

#include "internal/transport.h"

namespace {
// Filter callbacks do real work (name look-ups, logging, map look-ups), so a
// connection thread never gets less stack than this, even under a small
// stack limit. Untouched stack pages cost address space, not memory.
constexpr size_t kMinStack = size_t{1} << 20;
}  // namespace

struct conn_threads::node {
    conn_threads *owner;
    filter_ctx *ctx;
    pthread_t tid{};
};

conn_threads::conn_threads() {
    attr_ok_ = pthread_attr_init(&attr_) == 0;
    size_t stack = 0;
    if (attr_ok_ && pthread_attr_getstacksize(&attr_, &stack) == 0 && stack < kMinStack)
        pthread_attr_setstacksize(&attr_, kMinStack);
}

conn_threads::~conn_threads() {
    wait_all();
    if (attr_ok_) pthread_attr_destroy(&attr_);
}

int conn_threads::start(filter_ctx *ctx) {
    node *n = new (std::nothrow) node{this, ctx};
    if (n == nullptr) return ENOMEM;
    // Held across pthread_create so that a thread that ends at once cannot
    // count itself out, or be joined, before its id has been stored.
    std::lock_guard<std::mutex> lock(mu_);
    int rc = pthread_create(&n->tid, attr_ok_ ? &attr_ : nullptr, run, n);
    if (rc != 0) {
        delete n;
        return rc;
    }
    ++live_;
    return 0;
}

// A finished thread keeps its stack mapped until it is joined. Each one
// therefore joins the one that finished before it: however many
// connections come and go, at most one finished thread waits to be joined,
// whether or not another connection ever arrives.
void *conn_threads::run(void *arg) {
    node *n = static_cast<node *>(arg);
    conn_threads *owner = n->owner;
    va_rd_reset();
    (void)va_engine(n->ctx);
    va_clr_ctx(n->ctx);
    va_rd_reset();
    node *before;
    {
        std::lock_guard<std::mutex> lock(owner->mu_);
        before = owner->last_finished_;
        owner->last_finished_ = n;
        if (--owner->live_ == 0) owner->all_done_.notify_all();
    }
    if (before != nullptr) {
        pthread_join(before->tid, nullptr);
        delete before;
    }
    return nullptr;
}

size_t conn_threads::live() {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
}

void conn_threads::reap() {
    node *n;
    {
        std::lock_guard<std::mutex> lock(mu_);
        n = last_finished_;
        last_finished_ = nullptr;
    }
    if (n != nullptr) {
        pthread_join(n->tid, nullptr);
        delete n;
    }
}

void conn_threads::wait_all() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        all_done_.wait(lock, [this] { return live_ == 0; });
    }
    reap();
}

bool conn_threads::wait_all_for(std::chrono::steady_clock::duration limit) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!all_done_.wait_for(lock, limit, [this] { return live_ == 0; })) return false;
    }
    reap();
    return true;
}
